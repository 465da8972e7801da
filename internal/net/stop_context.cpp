/*
 * Keeps a one-way flag. Setting it, by call or by signal, wakes the waiting tasks and then runs
 * the registered callbacks; later waits and registrations are answered at once from the flag.
 */
#include "internal/net/stop_context.h"

#include <csignal>
#include <utility>

#include "internal/net/use_nothrow.h"

namespace zc::net {

StopContext::Watch::Watch(Watch&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(std::exchange(other.id_, 0)) {}

StopContext::Watch& StopContext::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    // Takes over the old registration, whose callback is removed as this block ends.
    Watch gone(std::move(*this));
    ctx_ = std::move(other.ctx_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

StopContext::Watch::~Watch() {
  if (auto ctx = ctx_.lock(); ctx && id_ != 0) {
    ctx->watchers_.erase(id_);
  }
}

StopContext::StopContext(const asio::any_io_executor& ex) : done_(ex), signals_(ex) {}

void StopContext::end() {
  if (ended_) {
    return;
  }
  // Set before any callback runs, so one that calls end again returns at once.
  ended_ = true;
  done_.raise();
  // A callback may drop other watches; take them all out first.
  auto watchers = std::exchange(watchers_, {});
  for (auto& [id, fn] : watchers) {
    fn();
  }
}

asio::awaitable<void> StopContext::wait() {
  // A raise wakes only present waiters: a wait begun after it would never finish.
  if (!ended_) {
    co_await done_.wait();
  }
}

StopContext::Watch StopContext::onEnd(std::function<void()> fn) {
  if (ended_) {
    fn();
    return {};
  }
  const auto id = ++nextId_;
  watchers_.emplace(id, std::move(fn));
  return Watch(weak_from_this(), id);
}

void StopContext::listenForSignals() {
  signals_.add(SIGINT);
  signals_.add(SIGTERM);
  signals_.async_wait([self = shared_from_this()](std::error_code ec, int) {
    if (!ec) {
      self->end();
    }
  });
}

void StopContext::stopSignals() {
  std::error_code ignored;
  signals_.clear(ignored);
  // The pending wait completes with an error, so its handler leaves the context running.
  signals_.cancel(ignored);
}

}  // namespace zc::net
