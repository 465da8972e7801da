#include "internal/net/unix.h"

#include <sys/un.h>

#include <string>

#include <asio/this_coro.hpp>

#include "internal/net/open_guard.h"
#include "internal/net/stream_connection.h"

namespace zc::net {

asio::awaitable<Result<ConnectionPtr>> connectUnix(StopContextPtr ctx, std::string_view path,
                                                   std::chrono::steady_clock::duration limit) {
  using asio::local::stream_protocol;
  // Asio throws for a path that does not fit a socket address, and the kernel would cut a
  // path at a zero byte and open another file than the one checked: refuse both.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path) ||
      path.find('\0') != std::string_view::npos) {
    co_return std::make_error_code(std::errc::invalid_argument);
  }
  const auto ex = co_await asio::this_coro::executor;
  stream_protocol::socket socket(ex);
  if (ctx && ctx->ended()) {
    co_return asio::error::operation_aborted;
  }
  OpenGuard guard(ex, ctx, limit, [&socket] {
    std::error_code ignored;
    socket.close(ignored);
  });
  auto [ec] =
      co_await socket.async_connect(stream_protocol::endpoint(std::string(path)), use_nothrow);
  if (ec || !socket.is_open()) {
    co_return ec ? ec : asio::error::operation_aborted;
  }
  co_return makeConnection(std::move(socket));
}

}  // namespace zc::net
