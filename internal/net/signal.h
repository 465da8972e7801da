// A signal that tasks wait on and others raise: Asio's timer set to the far future and
// cancelled to wake its waiters, under a name that says so.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "internal/net/connection.h"
#include "internal/net/use_nothrow.h"

namespace zc::net {

class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, Clock::time_point::max()) {}

  // Wakes every task that waits now; one that waits later waits for the next raise. Reports
  // no error, so it may be called from a destructor.
  void raise() { timer_.cancel(); }

  // Waits until raised, or until the wait itself is cancelled; false when `until` came first.
  // A deadline re-arms the signal, which wakes any other waiter: only a signal with one waiter
  // waits with one.
  asio::awaitable<bool> wait(Clock::time_point until = Clock::time_point::max()) {
    if (timer_.expiry() != until) {
      timer_.expires_at(until);
    }
    auto [ec] = co_await timer_.async_wait(use_nothrow);
    co_return static_cast<bool>(ec);
  }

 private:
  asio::steady_timer timer_;
};

}  // namespace zc::net
