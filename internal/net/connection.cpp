#include "internal/net/connection.h"

#include <asio/this_coro.hpp>

#include "internal/net/released_socket.h"
#include "internal/net/signal.h"

namespace zc::net {

asio::awaitable<void> Connection::waitPeerEnd() {
  // A signal nobody raises: only cancelling the wait ends it.
  Signal never(co_await asio::this_coro::executor);
  co_await never.wait();
}

Result<ReleasedSocket> Connection::release() {
  return make_error_code(asio::error::operation_not_supported);
}

}  // namespace zc::net
