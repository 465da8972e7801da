/*
 * Opens the connection a grant names: an absolute path must pass unixGrant before the Unix-domain
 * connect, and every other grant is refused.
 */
#include "cmd/zelkovar-console/dial.h"

#include "cmd/zelkovar-console/grant.h"
#include "internal/net/unix.h"

namespace zc::cmd {

asio::awaitable<Result<net::ConnectionPtr>> dialGrant(net::StopContextPtr ctx, std::string grant) {
  if (grant.starts_with('/')) {
    co_return co_await dialUnix(std::move(ctx), grant);
  }
  // Agent URLs pass their rules here; reaching an agent is not built yet.
  co_return Errc::console_not_open;
}

asio::awaitable<Result<net::ConnectionPtr>> dialUnix(net::StopContextPtr ctx,
                                                     std::string_view grant) {
  auto path = unixGrant(grant);
  if (!path) {
    co_return Errc::console_not_open;
  }
  auto conn = co_await net::connectUnix(std::move(ctx), path.value(), kOpenTimeout);
  if (!conn) {
    // The cause of the failed connect is dropped, so the caller sees the same error for every
    // refusal.
    co_return Errc::console_not_open;
  }
  co_return conn;
}

}  // namespace zc::cmd
