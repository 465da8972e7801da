/*
 * Turns a grant into an open connection, or takes over a console socket that is already open. A
 * grant with a leading "/" goes to the Unix-socket dial; any other must parse as an agent URL,
 * which is dialled and then upgraded to a WebSocket. Dial errors collapse into console_not_open,
 * while reopening passes the underlying error on.
 */
#include "internal/dial/dial.h"

#include <string_view>
#include <utility>

#include "internal/dial/agent.h"
#include "internal/dial/grant.h"
#include "internal/net/released_socket.h"
#include "internal/net/unix.h"
#include "internal/websocket/handshake.h"
#include "internal/websocket/stream.h"

namespace zc::dial {
namespace {

// Connects to a Unix-socket grant inside one of the console socket directories.
asio::awaitable<Result<net::ConnectionPtr>> dialUnix(net::StopContextPtr ctx,
                                                     std::string_view grant) {
  auto path = unixGrant(grant);
  if (!path) {
    co_return Errc::console_not_open;
  }
  auto conn = co_await net::connectUnix(std::move(ctx), path.value(), kOpenTimeout);
  if (!conn) {
    co_return Errc::console_not_open;
  }
  co_return conn;
}

}  // namespace

asio::awaitable<Result<net::ConnectionPtr>> dialGrant(net::StopContextPtr ctx, std::string grant) {
  if (grant.starts_with('/')) {
    // This frame owns `grant`, so the view dialUnix holds stays valid across its suspensions.
    co_return co_await dialUnix(std::move(ctx), grant);
  }
  const auto url = parseGrant(grant);
  if (!url) {
    co_return Errc::console_not_open;
  }
  // `ctx` is copied here because the upgrade still needs it; only that last use may move it.
  auto raw = co_await dialAgent(ctx, url.value());
  if (!raw) {
    co_return Errc::console_not_open;
  }
  auto conn = co_await websocket::upgrade(std::move(ctx), raw.value(), url.value().hostPort,
                                          url.value().path);
  if (!conn) {
    // A stop during the handshake may have closed it already; closing again is harmless.
    raw.value()->close();
    co_return Errc::console_not_open;
  }
  co_return conn;
}

Result<net::ConnectionPtr> reopenConsole(const asio::any_io_executor& ex, int fd,
                                         std::string_view carried) {
  auto conn = net::ReleasedSocket(fd).adopt(ex);
  // With `carried` empty there is no frame stream to resume, so the adopted socket is itself the
  // result.
  if (!conn || carried.empty()) {
    return conn;
  }
  auto stream = websocket::Stream::resume(ex, std::move(conn).value(), carried);
  if (!stream) {
    return stream.error();
  }
  return net::ConnectionPtr(std::move(stream).value());
}

}  // namespace zc::dial
