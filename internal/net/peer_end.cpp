#include "internal/net/peer_end.h"

#include <algorithm>
#include <chrono>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "internal/net/platform.h"
#include "internal/net/signal.h"
#include "internal/net/use_nothrow.h"

namespace zc::net {

namespace {

// A watch that could not be made is tried again after this, doubling up to a second, so that
// a peer that left while descriptors ran short is still seen once they come free.
constexpr std::chrono::milliseconds kFirstRetry{5};
constexpr std::chrono::milliseconds kLastRetry{1000};

// Waits until `until`, or until cancelled; false when it was.
asio::awaitable<bool> pauseUntil(asio::steady_timer::time_point until) {
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  auto [ec] = co_await timer.async_wait(use_nothrow);
  co_return !ec;
}

// Waits until cancelled: a signal nobody raises.
asio::awaitable<void> forever() {
  Signal never(co_await asio::this_coro::executor);
  co_await never.wait();
}

}  // namespace

asio::awaitable<void> waitPeerEnd(int fd) {
  auto retry = std::chrono::duration_cast<asio::steady_timer::duration>(kFirstRetry);
  for (;;) {
    auto watch = platform::openPeerEndWatch(fd);
    if (watch) {
      asio::posix::stream_descriptor end(co_await asio::this_coro::executor, watch.value());
      auto [ec] = co_await end.async_wait(asio::posix::descriptor_base::wait_read, use_nothrow);
      // Any other failure says nothing of the peer (an Asio that cannot wait on this kind of
      // descriptor, say): that costs the watch, not the viewer.
      if (!ec || ec == asio::error::operation_aborted) {
        co_return;
      }
      break;
    }
    if (watch.error() == std::errc::not_supported) {
      break;
    }
    if (!co_await pauseUntil(asio::steady_timer::clock_type::now() + retry)) {
      co_return;
    }
    retry = std::min<asio::steady_timer::duration>(retry * 2, kLastRetry);
  }
  co_await forever();
}

}  // namespace zc::net
