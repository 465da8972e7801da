/*
 * Holds the defaults for connections that cannot do more, and a write loop that serves both kinds:
 * it tries first, then either waits and tries again or hands the rest to writeV.
 */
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

asio::awaitable<std::error_code> Connection::writeFrom(std::span<const std::byte> bytes,
                                                       std::size_t& done) {
  while (done < bytes.size()) {
    const asio::const_buffer rest(bytes.data() + done, bytes.size() - done);
    const std::span<const asio::const_buffer> one(&rest, 1);
    auto put = tryWriteV(one);
    if (put.ec == asio::error::would_block) {
      // Without this test, a default waitWritable, which completes at once, would make the loop
      // spin.
      if (waitsForReadiness()) {
        co_await waitWritable();
        continue;
      }
      put = co_await writeV(one);
    }
    // Counted before the error is checked, since a failed write may have moved bytes.
    done += put.n;
    if (put.ec) {
      co_return put.ec;
    }
    if (put.n == 0) {
      co_return make_error_code(IoErrc::short_write);
    }
  }
  co_return std::error_code{};
}

Result<ReleasedSocket> Connection::release() {
  return make_error_code(asio::error::operation_not_supported);
}

Result<ReleasedSocket> Connection::handOver(std::string& carried) {
  // Old contents must not pass for bytes this connection held.
  carried.clear();
  return release();
}

}  // namespace zc::net
