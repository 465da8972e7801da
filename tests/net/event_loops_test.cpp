#include "internal/net/event_loops.h"
#include "internal/net/platform.h"

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "tests/support/running_loops.h"

namespace zc::net {
namespace {

using namespace std::chrono_literals;

TEST(EventLoopsTest, EveryLoopRunsOnAThreadOfItsOwnUntilStopped) {
  EXPECT_GE(platform::usableCores(), 1u);
  constexpr std::size_t kLoops = 3;
  test::RunningLoops running(kLoops);
  std::set<std::thread::id> threads;
  for (std::size_t i = 0; i < kLoops; ++i) {
    const auto id = running.on<std::thread::id>(
        i, []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); });
    ASSERT_TRUE(id);
    threads.insert(*id);
  }
  EXPECT_EQ(threads.size(), kLoops);
  running.halt();
}

// A task of one loop may hold what belongs to another; dropping the loops frees it all,
// without touching a loop already gone (the sanitizers would see that).
TEST(EventLoopsTest, TasksLeftWaitingOnStoppedLoopsAreDroppedSafely) {
  auto loops = std::make_unique<EventLoops>(2);
  // Each loop is left with a wait that holds its own timer and one of the other loop.
  for (std::size_t i = 0; i < 2; ++i) {
    auto own = std::make_shared<asio::steady_timer>(loops->executor(i), 1h);
    auto other = std::make_shared<asio::steady_timer>(loops->executor(1 - i), 1h);
    own->async_wait([own, other](std::error_code) {});
  }
  std::atomic<bool> ran{false};
  asio::post(loops->executor(1), [&] {
    ran = true;
    loops->stop();
  });
  EXPECT_FALSE(loops->run());
  EXPECT_TRUE(ran);
  loops.reset();
}

}  // namespace
}  // namespace zc::net
