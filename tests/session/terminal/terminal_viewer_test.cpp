#include "internal/session/terminal/terminal_viewer.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/steady_timer.hpp>

#include "internal/net/task.h"
#include "internal/net/use_nothrow.h"
#include "internal/session/terminal/chunk.h"
#include "tests/support/io_fixture.h"
#include "tests/support/loop.h"

namespace zc::session {
namespace {

Chunk chunkOf(std::string_view text) {
  return Chunk(std::as_bytes(std::span(text.data(), text.size())));
}

// An admin site that takes only what the test allows: each write waits for an allowance.
class GatedSite final : public net::Connection {
 public:
  explicit GatedSite(const asio::any_io_executor& ex)
      : allowed_(ex, asio::steady_timer::time_point::max()) {}

  void allow(std::size_t bytes) {
    allowance_ += bytes;
    allowed_.cancel();
  }
  void fail() {
    failed_ = true;
    allowed_.cancel();
  }

  asio::awaitable<net::IoResult> read(asio::mutable_buffer) override {
    co_return net::IoResult{0, asio::error::eof};
  }
  asio::awaitable<net::IoResult> writeV(std::span<const asio::const_buffer> bufs) override {
    while (allowance_ == 0 && !failed_) {
      allowed_.expires_at(asio::steady_timer::time_point::max());
      co_await allowed_.async_wait(net::use_nothrow);
    }
    if (failed_) {
      co_return net::IoResult{0, asio::error::broken_pipe};
    }
    std::size_t n = 0;
    for (const auto& buf : bufs) {
      const auto take = std::min(buf.size(), allowance_ - n);
      received.append(static_cast<const char*>(buf.data()), take);
      n += take;
    }
    allowance_ -= n;
    co_return net::IoResult{n, {}};
  }
  std::error_code close() override { return {}; }
  void setReadDeadline(net::Deadline) override {}
  void setWriteDeadline(net::Deadline) override {}

  std::string received;

 private:
  asio::steady_timer allowed_;
  std::size_t allowance_ = 0;
  bool failed_ = false;
};

class TerminalViewerTest : public test::IoFixture {
 protected:
  std::shared_ptr<TerminalViewer> viewerOf(std::shared_ptr<GatedSite> site,
                                           const ViewerLimits& limits = {}) {
    return std::make_shared<TerminalViewer>(std::move(site), io_.get_executor(), limits,
                                            readerWake_);
  }

  // Starts the viewer's writer; its outcome lands in the slot once it returns.
  std::shared_ptr<std::optional<std::error_code>>
  startWriter(const std::shared_ptr<TerminalViewer>& viewer, std::string scrollback = {}) {
    auto outcome = std::make_shared<std::optional<std::error_code>>();
    const auto bytes = std::as_bytes(std::span(scrollback.data(), scrollback.size()));
    std::vector<std::byte> copy(bytes.begin(), bytes.end());
    net::spawnTask(io_.get_executor(),
                   [](std::shared_ptr<TerminalViewer> v, std::vector<std::byte> s,
                      auto out) -> asio::awaitable<void> {
                     *out = co_await v->writeOut(std::move(s));
                   }(viewer, std::move(copy), outcome));
    return outcome;
  }

  void settle() { test::settle(io_); }

  // Raised whenever a viewer comes back down to the high-water mark or drops its queue.
  std::shared_ptr<net::Signal> readerWake_ = std::make_shared<net::Signal>(io_.get_executor());

  // Sets `woken` once the reader wake is raised.
  void watchReaderWake(bool& woken) {
    woken = false;
    net::spawnTask(io_.get_executor(),
                   [](std::shared_ptr<net::Signal> wake, bool& out) -> asio::awaitable<void> {
                     out = co_await wake->wait();
                   }(readerWake_, woken));
    settle();
  }
};

// A script of steps: "+X" enqueues chunk X, "close" and "drop" end the queue, "write" starts
// the writer (which writes the scrollback "S" first), "allow" lets the site take everything.
struct WriterCase {
  std::string name;
  std::vector<std::string> steps;
  std::string received;
  bool ended;
};

TEST_F(TerminalViewerTest, WriterSendsTheScrollbackThenTheQueueInOrderAndEndsOnlyAfterClose) {
  const std::vector<WriterCase> cases = {
      {"queued before the writer starts", {"+A", "+B", "write", "allow", "close"}, "SAB", true},
      {"queued while it waits", {"write", "allow", "+A", "+B", "+C"}, "SABC", false},
      {"close still writes what is pending", {"write", "+A", "+B", "close", "allow"}, "SAB", true},
      {"what comes after close is dropped", {"+A", "close", "+B", "write", "allow"}, "SA", true},
      {"drop discards what is pending", {"+A", "+B", "drop", "write", "allow"}, "S", true},
      {"close twice", {"+A", "close", "close", "write", "allow"}, "SA", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto site = std::make_shared<GatedSite>(io_.get_executor());
    auto viewer = viewerOf(site);
    std::shared_ptr<std::optional<std::error_code>> outcome;
    for (const auto& step : c.steps) {
      if (step.starts_with('+')) {
        viewer->enqueue(chunkOf(step.substr(1)));
      } else if (step == "close") {
        viewer->endQueue();
      } else if (step == "drop") {
        viewer->drop();
      } else if (step == "write") {
        outcome = startWriter(viewer, "S");
      } else {
        site->allow(1 << 20);
      }
      settle();
    }
    EXPECT_EQ(site->received, c.received);
    EXPECT_EQ(outcome->has_value(), c.ended);
    EXPECT_EQ(outcome->value_or(std::error_code{}), std::error_code{});
    viewer->endQueue();
    settle();
  }
}

TEST_F(TerminalViewerTest, AFailedWriteEndsTheWriterAndTheViewerOwesNothing) {
  auto site = std::make_shared<GatedSite>(io_.get_executor());
  auto viewer = viewerOf(site);
  viewer->enqueue(chunkOf("A"));
  const auto outcome = startWriter(viewer);
  settle();
  viewer->enqueue(chunkOf("B"));
  site->fail();
  settle();
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(**outcome, asio::error::broken_pipe);
  EXPECT_EQ(viewer->progress().owed, 0u);
}

TEST_F(TerminalViewerTest, OwedCountsWhatQueuedChunksHoldInMemoryNotOnlyTheirBytes) {
  // Whatever a chunk of n bytes holds at the least: its bytes, an allocation header and a
  // shared count, and its entry in the queue.
  const auto leastHeld = [](std::size_t n) { return n + 32 + sizeof(Chunk); };
  for (const std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{4096}}) {
    SCOPED_TRACE(size);
    auto viewer = viewerOf(std::make_shared<GatedSite>(io_.get_executor()));
    const Chunk chunk{std::vector<std::byte>(size)};
    for (int i = 0; i < 1000; ++i) {
      viewer->enqueue(chunk);
    }
    EXPECT_GE(viewer->progress().owed, 1000 * leastHeld(size));
  }
}

TEST_F(TerminalViewerTest, ProgressStartsAboveTheMarkAndMovesOnWithWhatIsTaken) {
  const ViewerLimits limits{.highWater = 1000, .floor = 3000};
  auto site = std::make_shared<GatedSite>(io_.get_executor());
  auto viewer = viewerOf(site, limits);
  bool woken = false;
  watchReaderWake(woken);
  const std::string block(1000, 'x');
  const auto before = net::Clock::now();
  for (int i = 0; i < 6; ++i) {
    viewer->enqueue(chunkOf(block));
  }
  const auto since = viewer->progress().since;
  EXPECT_GE(since, before);
  EXPECT_LE(since, net::Clock::now());
  startWriter(viewer);
  // Nothing taken yet: its standing stays where it began.
  settle();
  EXPECT_EQ(viewer->progress().since, since);
  // Less than the floor taken earns its share of a window, never past the present.
  while (net::Clock::now() == since) {
  }
  site->allow(2000);
  settle();
  const auto moved = viewer->progress().since;
  EXPECT_GT(moved, since);
  EXPECT_LE(moved, net::Clock::now());
  EXPECT_FALSE(woken);
  site->allow(1000);
  settle();
  EXPECT_GE(viewer->progress().since, moved);
  // Down to the mark: the reader waiting for it is woken.
  site->allow(2000);
  settle();
  EXPECT_FALSE(woken);
  site->allow(1000);
  settle();
  EXPECT_TRUE(woken);
  EXPECT_LE(viewer->progress().owed, limits.highWater);
  // A dropped queue owes nothing, and wakes the reader too.
  for (int i = 0; i < 6; ++i) {
    viewer->enqueue(chunkOf(block));
  }
  watchReaderWake(woken);
  viewer->drop();
  settle();
  EXPECT_TRUE(woken);
  EXPECT_EQ(viewer->progress().owed, 0u);
}

}  // namespace
}  // namespace zc::session
