// The broker's event loops, each on a thread of its own for the length of a test, and ways
// for the test's thread to run a task on one of them and wait for it within a bound.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include "internal/net/event_loops.h"

namespace zc::test {

class RunningLoops {
 public:
  explicit RunningLoops(std::size_t count) : loops_(count), runner_([this] { loops_.run(); }) {}
  RunningLoops(const RunningLoops&) = delete;
  RunningLoops& operator=(const RunningLoops&) = delete;
  ~RunningLoops() { halt(); }

  net::EventLoops& loops() { return loops_; }

  // Stops every loop and waits for its thread; whatever still waits on a loop stays, to be
  // dropped with the loops. A test halts before it drops what its loops' tasks use.
  void halt() {
    if (runner_.joinable()) {
      loops_.stop();
      runner_.join();
    }
  }

  // Runs `task()` on `loop` and gives its result; nothing if it did not finish within `limit`.
  template <class T>
  std::optional<T> on(std::size_t loop, std::function<asio::awaitable<T>()> task,
                      std::chrono::seconds limit = std::chrono::seconds(10)) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    asio::co_spawn(loops_.executor(loop), std::move(task),
                   [done](const std::exception_ptr& e, T value) {
                     if (e) {
                       std::terminate();
                     }
                     done->set_value(std::move(value));
                   });
    if (result.wait_for(limit) != std::future_status::ready) {
      return std::nullopt;
    }
    return result.get();
  }

  // Waits until `holds()` is true, looking again every millisecond; false after `limit`.
  static bool waitFor(const std::function<bool()>& holds,
                      std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
      if (std::chrono::steady_clock::now() >= until) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

 private:
  net::EventLoops loops_;
  std::thread runner_;
};

}  // namespace zc::test
