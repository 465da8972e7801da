#include "internal/net/peer_end.h"

#include <climits>

#include <unistd.h>
#if defined(__linux__)
#include <sys/epoll.h>
#elif defined(__FreeBSD__)
#include <sys/event.h>
#endif

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "internal/net/connection.h"
#include "internal/net/use_nothrow.h"

namespace zc::net {

namespace {

// A descriptor that becomes readable once the peer of `fd` has ended its stream; -1 where the
// platform cannot tell.
int openWatch(int fd) {
#if defined(__linux__)
  const int watch = ::epoll_create1(EPOLL_CLOEXEC);
  if (watch < 0) {
    return -1;
  }
  // Hang-ups and errors are reported whether asked for or not.
  epoll_event event{};
  event.events = EPOLLRDHUP;
  event.data.fd = fd;
  if (::epoll_ctl(watch, EPOLL_CTL_ADD, fd, &event) != 0) {
    ::close(watch);
    return -1;
  }
  return watch;
#elif defined(__FreeBSD__)
  const int watch = ::kqueue();
  if (watch < 0) {
    return -1;
  }
  // A read filter whose low-water mark no data reaches fires only at the end of the stream,
  // which it reports as EV_EOF however much is unread.
  struct kevent change {};
  EV_SET(&change, fd, EVFILT_READ, EV_ADD, NOTE_LOWAT, INT_MAX, nullptr);
  if (::kevent(watch, &change, 1, nullptr, 0, nullptr) != 0) {
    ::close(watch);
    return -1;
  }
  return watch;
#else
  (void)fd;
  return -1;
#endif
}

asio::awaitable<void> forever() {
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(use_nothrow);
}

}  // namespace

asio::awaitable<void> waitPeerEnd(int fd) {
  const int watch = openWatch(fd);
  if (watch < 0) {
    co_await forever();
    co_return;
  }
  asio::posix::stream_descriptor end(co_await asio::this_coro::executor, watch);
  co_await end.async_wait(asio::posix::descriptor_base::wait_read, use_nothrow);
}

asio::awaitable<void> Connection::waitPeerEnd() {
  co_await forever();
}

}  // namespace zc::net
