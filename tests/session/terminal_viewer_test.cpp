#include "internal/session/terminal_viewer.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/steady_timer.hpp>

#include "internal/net/task.h"
#include "internal/session/chunk.h"
#include "tests/support/io_fixture.h"
#include "tests/support/loop.h"

namespace zc::session {
namespace {

Chunk chunkOf(std::string_view text) {
  return Chunk(std::as_bytes(std::span(text.data(), text.size())));
}

// The chunks of one take as "A,B,C", or "end" for the end of the queue.
std::string describe(bool taken, const std::vector<Chunk>& chunks) {
  if (!taken) {
    return "end";
  }
  std::string out;
  for (const auto& chunk : chunks) {
    if (!out.empty()) {
      out += ',';
    }
    const auto bytes = chunk.bytes();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return out;
}

class ViewerQueueTest : public test::IoFixture {
 protected:
  std::shared_ptr<TerminalViewer> terminalViewer() {
    return std::make_shared<TerminalViewer>(nullptr, io_.get_executor(), drained_);
  }

  // Starts a take; its outcome lands in the slot once it completes.
  std::shared_ptr<std::optional<std::string>>
  startTake(const std::shared_ptr<TerminalViewer>& viewer) {
    auto outcome = std::make_shared<std::optional<std::string>>();
    net::spawnTask(io_.get_executor(),
                   [](std::shared_ptr<TerminalViewer> v, auto out) -> asio::awaitable<void> {
                     std::vector<Chunk> batch;
                     const bool taken = co_await v->take(batch);
                     *out = describe(taken, batch);
                   }(viewer, outcome));
    return outcome;
  }

  void settle() { test::settle(io_); }

  // Woken whenever a viewer comes back down to the high-water mark or its queue ends.
  std::shared_ptr<asio::steady_timer> drained_ =
      std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
};

// A script of queue operations ("+X" enqueues chunk X, "close", "drop") and take expectations
// ("=A,B", "=end", or "=waits" for a take that is still waiting once everything ready has run;
// that take stays pending, and the next expectation is its outcome).
struct QueueCase {
  std::string name;
  std::vector<std::string> steps;
};

TEST_F(ViewerQueueTest, TakeHandsOutPendingChunksInOrderAndEndsOnlyAfterClose) {
  const std::vector<QueueCase> cases = {
      {"chunks before the first take, then a leftover wake-up",
       {"+A", "+B", "+C", "=A,B,C", "=waits", "+D", "=D", "=waits", "close", "=end"}},
      {"close drops what comes after it", {"+A", "close", "+B", "=A", "=end", "=end"}},
      {"close with nothing pending ends at once, every time", {"close", "=end", "=end", "=end"}},
      {"close twice", {"+A", "close", "close", "=A", "=end"}},
      {"a waiting take wakes on close", {"=waits", "close", "=end"}},
      {"a waiting take wakes on enqueue and leaves no empty take",
       {"=waits", "+A", "+B", "=A,B", "=waits", "+C", "=C"}},
      {"close while a take waits still hands out the chunk",
       {"=waits", "+A", "close", "=A", "=end"}},
      {"drop discards what is pending", {"+A", "+B", "drop", "=end", "+C", "=end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto viewer = terminalViewer();
    std::shared_ptr<std::optional<std::string>> pending;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step);
      if (step.starts_with('+')) {
        EXPECT_TRUE(viewer->enqueue(chunkOf(step.substr(1))));
      } else if (step == "close") {
        viewer->close();
      } else if (step == "drop") {
        viewer->drop();
      } else {
        if (!pending) {
          pending = startTake(viewer);
        }
        settle();
        EXPECT_EQ(pending->value_or("waits"), step.substr(1));
        if (pending->has_value()) {
          pending.reset();
        }
      }
    }
    // A take left waiting ends with its queue.
    viewer->close();
    settle();
  }
}

TEST_F(ViewerQueueTest, LimitCountsWhatQueuedChunksHoldInMemoryNotOnlyTheirBytes) {
  // Whatever a chunk of n bytes holds at the least: its bytes, an allocation header and a
  // shared count, and its entry in the queue.
  const auto leastHeld = [](std::size_t n) { return n + 32 + sizeof(Chunk); };
  for (const std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{4096}}) {
    SCOPED_TRACE(size);
    auto viewer = terminalViewer();
    const Chunk chunk{std::vector<std::byte>(size)};
    std::size_t accepted = 0;
    while (viewer->enqueue(chunk)) {
      ++accepted;
      ASSERT_LE(accepted * size, kViewerQueueLimit) << "the limit counted no more than bytes";
    }
    EXPECT_LE((accepted + 1) * leastHeld(size), kViewerQueueLimit + leastHeld(size) + 4096);
    EXPECT_GE(viewer->owed(), kViewerQueueLimit);
    // What the pump has taken still counts until it has been sent.
    std::vector<Chunk> batch;
    run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await viewer->take(batch)); }());
    EXPECT_FALSE(viewer->enqueue(chunk));
    for (const auto& taken : batch) {
      viewer->sent(taken);
    }
    EXPECT_TRUE(viewer->enqueue(chunk));
  }
}

TEST_F(ViewerQueueTest, AViewerAboveTheMarkHoldsBackUntilItDrainsOrRunsOutOfPatience) {
  auto viewer = terminalViewer();
  bool woken = false;
  drained_->async_wait([&](std::error_code) { woken = true; });
  const Chunk block(std::vector<std::byte>(4096));
  const auto before = net::Clock::now();
  while (viewer->owed() <= kViewerHighWater) {
    EXPECT_FALSE(viewer->holdsBack(net::Clock::now()));
    viewer->enqueue(block);
  }
  const auto now = net::Clock::now();
  EXPECT_TRUE(viewer->holdsBack(now));
  EXPECT_GE(viewer->patienceEnds(), before + kViewerPatience);
  EXPECT_LE(viewer->patienceEnds(), now + kViewerPatience);
  EXPECT_FALSE(viewer->holdsBack(viewer->patienceEnds()));
  std::vector<Chunk> batch;
  run([&]() -> asio::awaitable<void> { co_await viewer->take(batch); }());
  EXPECT_TRUE(viewer->holdsBack(now)) << "taken is not yet sent";
  settle();
  EXPECT_FALSE(woken);
  // Sent down to the mark: the reader waiting for the viewer is woken, and waits no more.
  for (std::size_t i = 0; viewer->owed() > kViewerHighWater; ++i) {
    viewer->sent(batch.at(i));
  }
  settle();
  EXPECT_TRUE(woken);
  EXPECT_FALSE(viewer->holdsBack(now));
  // A closed queue is never waited for, and its closing wakes the reader too.
  while (viewer->owed() <= kViewerHighWater) {
    viewer->enqueue(block);
  }
  EXPECT_TRUE(viewer->holdsBack(net::Clock::now()));
  woken = false;
  drained_->expires_at(asio::steady_timer::time_point::max());
  drained_->async_wait([&](std::error_code) { woken = true; });
  viewer->close();
  EXPECT_FALSE(viewer->holdsBack(net::Clock::now()));
  settle();
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace zc::session
