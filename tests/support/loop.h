// Driving the test's event loop without sleeping: run what is ready, or yield until a state
// has been reached.
#pragma once

#include <functional>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zc::test {

// Runs every handler that is ready, and nothing that would have to wait. Whatever is still
// waiting afterwards waits for an event that has not happened.
inline void settle(asio::io_context& io) {
  io.poll();
  io.restart();
}

// Lets the loop run until `done` holds; the caller bounds the wait (IoFixture::run).
inline asio::awaitable<void> yieldUntil(std::function<bool()> done) {
  while (!done()) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

}  // namespace zc::test
