// Starting tasks: every task is a coroutine, on the event loop its executor belongs to.
#pragma once

#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>

namespace zc::net {

// Starts `task` on `ex`. Tasks report failures as values; an exception that reaches here is a
// bug, so it ends the process loudly instead of vanishing as asio::detached would let it.
template <class Executor, class Awaitable> void spawnTask(const Executor& ex, Awaitable&& task) {
  asio::co_spawn(ex, std::forward<Awaitable>(task), [](const std::exception_ptr& e) {
    if (e) {
      std::terminate();
    }
  });
}

}  // namespace zc::net
