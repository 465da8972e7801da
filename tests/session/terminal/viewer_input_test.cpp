#include "internal/session/terminal/viewer_input.h"

#include <array>
#include <memory>
#include <string>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "internal/net/stream_connection.h"
#include "internal/net/task.h"
#include "internal/net/use_nothrow.h"
#include "tests/support/fake_dial.h"
#include "tests/support/io_fixture.h"
#include "tests/support/loop.h"

namespace zc::session {
namespace {

using namespace std::chrono_literals;

// One viewer's input relayed to a console: the test holds the admin site's end and the
// console's end of two socket pairs.
class ViewerInputTest : public test::IoFixture {
 protected:
  // Starts a relay between fresh ends; `relayed_` is set once it has ended. A console with a
  // small room holds little of what is written to it.
  void startRelay(int consoleRoom = 0) {
    auto [site, ours] = connectionPair();
    auto [console, theirs] = connectionPair();
    if (consoleRoom > 0) {
      std::static_pointer_cast<net::UnixConnection>(theirs)->stream().set_option(
          asio::socket_base::send_buffer_size(consoleRoom));
    }
    site_ = site;
    console_ = console;
    relayed_ = false;
    net::spawnTask(
        io_.get_executor(),
        [](asio::any_io_executor ex, net::ConnectionPtr s, std::shared_ptr<ConsoleInput> c,
           bool& done) -> asio::awaitable<void> {
          co_await relayInput(std::move(ex), std::move(s), std::move(c));
          done = true;
        }(io_.get_executor(), ours, std::make_shared<ConsoleInput>(theirs, io_.get_executor()),
                       relayed_));
  }

  void halfCloseSite() {
    std::static_pointer_cast<net::UnixConnection>(site_)->stream().shutdown(
        asio::socket_base::shutdown_send);
  }

  net::ConnectionPtr site_;
  net::ConnectionPtr console_;
  bool relayed_ = false;
};

std::string typedText(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    text.push_back(static_cast<char>('a' + i % 26));
  }
  return text;
}

TEST_F(ViewerInputTest, WhatTheViewerSentBeforeItsEndReachesTheConsoleAndThenTheRelayEnds) {
  // Keystrokes, and a paste larger than the read-ahead and the kernel's buffers together, so
  // that part of it is still in the socket, behind the viewer's end, when the relay sees it.
  for (const std::size_t size : {std::size_t{5}, std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const auto typed = typedText(size);
    startRelay();
    std::string received;
    run(
        [&]() -> asio::awaitable<void> {
          net::spawnTask(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
            co_await site_->write(asio::buffer(typed));
            halfCloseSite();
          });
          // The console takes its input at about 1.6 MB/s.
          std::array<char, 16384> buf;
          while (received.size() < size) {
            auto [n, ec] = co_await console_->read(asio::buffer(buf));
            received.append(buf.data(), n);
            if (ec) {
              break;
            }
            asio::steady_timer pause(co_await asio::this_coro::executor, 10ms);
            co_await pause.async_wait(net::use_nothrow);
          }
          co_await test::yieldUntil([&] { return relayed_; });
        },
        30s);
    EXPECT_EQ(received.size(), size);
    EXPECT_TRUE(received == typed);
    EXPECT_TRUE(relayed_);
  }
}

TEST_F(ViewerInputTest, AViewerThatLeavesWhileItsConsoleTakesNothingIsLetGoAfterThePatience) {
  startRelay(4096);
  // More than the read-ahead, into a console that never reads: the relay stops reading, and
  // still sees the viewer leave behind what it has not read.
  const auto typed = typedText(std::size_t{1} << 20);
  run(
      [&]() -> asio::awaitable<void> {
        net::spawnTask(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
          co_await site_->write(asio::buffer(typed));
        });
        // What the kernel took of it stays in the socket after the viewer has gone.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        site_->close();
        const auto left = net::Clock::now();
        co_await test::yieldUntil([&] { return relayed_; });
        // It waited for the console to take what it had read, and let go when it took none.
        EXPECT_GE(net::Clock::now() - left, kInputPatience);
      },
      10s);
  EXPECT_TRUE(relayed_);
}

}  // namespace
}  // namespace zc::session
