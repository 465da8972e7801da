// Starting a task that is a member coroutine of a shared object.
#pragma once

#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "internal/net/task.h"

namespace zc::session {

// Starts `task` of `self` on `ex`. The task's own frame holds `self`, so the object outlives
// every task it started.
template <class T, class... Params, class... Args>
void startTask(const asio::any_io_executor& ex, std::shared_ptr<T> self,
               asio::awaitable<void> (T::*task)(Params...), Args&&... args) {
  // Each parameter is moved once; clang-tidy counts the coroutine frame's own copy of the
  // parameters as a use after that move.
  // NOLINTBEGIN(bugprone-use-after-move)
  net::spawnTask(ex, [](std::shared_ptr<T> object, auto fn, Params... a) -> asio::awaitable<void> {
    co_await ((*object).*fn)(std::move(a)...);
  }(std::move(self), task, std::forward<Args>(args)...));
  // NOLINTEND(bugprone-use-after-move)
}

}  // namespace zc::session
