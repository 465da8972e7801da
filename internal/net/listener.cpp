#include "internal/net/listener.h"

#include <algorithm>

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
  closed_ = true;
  if (rest_) {
    rest_->raise();
  }
  return stop();
}

}  // namespace zc::net
