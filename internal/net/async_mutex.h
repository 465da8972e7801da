// Mutual exclusion across suspension points: a waiting locker suspends, the thread goes on.
#pragma once

#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>

#include "internal/net/use_nothrow.h"

namespace zc::net {

class AsyncMutex {
 public:
  // Releases the lock when it goes out of scope, on every way out.
  class Guard {
   public:
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_ != nullptr) {
        m_->slot_.try_receive([](std::error_code, bool) {});
      }
    }

   private:
    AsyncMutex* m_;
  };

  explicit AsyncMutex(const asio::any_io_executor& ex) : slot_(ex, 1) {}

  // The lock is the one slot of a channel: holding it means having filled the slot.
  asio::awaitable<Guard> lock() {
    co_await slot_.async_send(std::error_code{}, true, use_nothrow);
    co_return Guard(this);
  }

 private:
  asio::experimental::channel<void(std::error_code, bool)> slot_;
};

}  // namespace zc::net
