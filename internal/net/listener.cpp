#include "internal/net/listener.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <asio/this_coro.hpp>

namespace zc::net {

asio::awaitable<Result<ConnectionPtr>> Listener::accept() {
  auto restFor = kAcceptRestFirst;
  for (;;) {
    auto accepted = co_await acceptOnce();
    if (accepted || closed_ || !acceptMayRecover(accepted.error())) {
      co_return accepted;
    }
    // The connections waiting stay queued in the system until a viewer or a console frees
    // what accepting needs; trying again at once would only fail again at once.
    if (!rest_) {
      rest_.emplace(co_await asio::this_coro::executor);
    }
    co_await rest_->wait(Clock::now() + restFor);
    restFor = std::min(restFor * 2, kAcceptRestLongest);
  }
}

std::error_code Listener::close() {
  endAccepting();
  return stop();
}

HeldListener Listener::release() {
  if (closed_) {
    return {};
  }
  endAccepting();
  return letGo();
}

void Listener::endAccepting() {
  closed_ = true;
  if (rest_) {
    rest_->raise();
  }
}

std::error_code checkListening(int fd) {
  int type = 0;
  int listening = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) {
    return {errno, std::system_category()};
  }
  size = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) {
    return {errno, std::system_category()};
  }
  if (type != SOCK_STREAM || listening == 0) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  return {};
}

}  // namespace zc::net
