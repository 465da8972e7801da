// Bounds an opening step (a dial, a handshake) in time and ties it to the stop context:
// whichever comes first, the time limit or the stop, runs the abort action once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

#include "internal/net/stop_context.h"

namespace zc::net {

class OpenGuard {
 public:
  OpenGuard(const asio::any_io_executor& ex, const StopContextPtr& ctx,
            std::chrono::steady_clock::duration limit, std::function<void()> abort)
      : state_(std::make_shared<State>(std::move(abort))), timer_(ex, limit) {
    // The handlers share `state_`, so an expiry already queued when the guard goes away
    // finds it disarmed instead of touching what the abort action refers to.
    timer_.async_wait([state = state_](std::error_code ec) {
      if (!ec) {
        state->fire(true);
      }
    });
    if (ctx) {
      watch_ = ctx->onEnd([state = state_] { state->fire(false); });
    }
  }
  OpenGuard(const OpenGuard&) = delete;
  OpenGuard& operator=(const OpenGuard&) = delete;
  ~OpenGuard() {
    state_->abort = nullptr;
    timer_.cancel();
  }

  // True when the time limit, not the step itself, ended it.
  bool expired() const { return state_->expired; }

 private:
  struct State {
    explicit State(std::function<void()> fn) : abort(std::move(fn)) {}
    void fire(bool byTimer) {
      if (abort) {
        expired = byTimer;
        std::exchange(abort, nullptr)();
      }
    }
    std::function<void()> abort;
    bool expired = false;
  };

  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
  StopContext::Watch watch_;
};

}  // namespace zc::net
