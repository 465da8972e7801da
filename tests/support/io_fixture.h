// Test helpers: an event loop, connected socket pairs, and running a coroutine to its end
// within a bound.
#pragma once

#include <chrono>
#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "internal/net/connection.h"
#include "internal/net/stream_connection.h"

namespace zc::test {

class IoFixture : public ::testing::Test {
 protected:
  // Runs `task` on the loop until it finishes, failing the test if it takes longer than
  // `limit`. Other tasks it started keep their state for the next run() call.
  template <class Awaitable>
  void run(Awaitable&& task, std::chrono::seconds limit = std::chrono::seconds(10)) {
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io_, std::forward<Awaitable>(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < until) {
      if (io_.run_one_until(until) == 0 && io_.stopped()) {
        break;
      }
    }
    io_.restart();
    ASSERT_TRUE(done) << "task did not finish in time";
    if (error) {
      std::rethrow_exception(error);
    }
  }

  // Both ends of a connected Unix socket pair, as Connections.
  std::pair<net::ConnectionPtr, net::ConnectionPtr> connectionPair() {
    asio::local::stream_protocol::socket a(io_), b(io_);
    asio::local::connect_pair(a, b);
    return {net::makeConnection(std::move(a)), net::makeConnection(std::move(b))};
  }

  asio::io_context io_;
};

}  // namespace zc::test
