/*
 * Checks that a stop context ends once even when asked twice, runs the callbacks whose watches are
 * still held, and wakes a waiting coroutine; SIGINT and SIGTERM end it too.
 */
#include "internal/net/stop_context.h"

#include <csignal>

#include <asio/this_coro.hpp>

#include "internal/net/task.h"
#include "tests/support/io_fixture.h"

namespace zc::net {
namespace {

class StopContextTest : public test::IoFixture {};

TEST_F(StopContextTest, EndsOnceRunningLiveWatchersAndWakingWaiters) {
  auto ctx = std::make_shared<StopContext>(io_.get_executor());
  int kept = 0, dropped = 0;
  auto keep = ctx->onEnd([&] { ++kept; });
  {
    // The watch is dropped at the end of this block, before the context ends, so its callback must
    // not run.
    auto gone = ctx->onEnd([&] { ++dropped; });
  }
  bool woke = false;
  run([&]() -> asio::awaitable<void> {
    // Ending from a separate task lets the loop run it while this coroutine is suspended in wait.
    spawnTask(co_await asio::this_coro::executor, [ctx]() -> asio::awaitable<void> {
      ctx->end();
      co_return;
    }());
    co_await ctx->wait();
    woke = true;
  });
  // The second end must leave kept at 1.
  ctx->end();
  EXPECT_TRUE(ctx->ended());
  EXPECT_TRUE(woke);
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = ctx->onEnd([&] { ++late; });
  EXPECT_EQ(late, 1) << "a watch on an ended context runs at once";
}

TEST_F(StopContextTest, TheFirstTerminationSignalEndsIt) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    auto ctx = std::make_shared<StopContext>(io_.get_executor());
    ctx->listenForSignals();
    run([&]() -> asio::awaitable<void> {
      std::raise(sig);
      co_await ctx->wait();
    });
    EXPECT_TRUE(ctx->ended());
    ctx->stopSignals();
  }
}

}  // namespace
}  // namespace zc::net
