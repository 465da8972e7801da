#include "internal/session/terminal/pacing.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zc::session {
namespace {

using namespace std::chrono_literals;

TEST(PacingTest, WaitsForTheViewerFurthestAheadAndForOthersUntilTheyStall) {
  const ViewerLimits limits{.highWater = 100, .window = 2s, .floor = 50, .queueLimit = 1000};
  const auto now = net::Clock::now();
  const auto never = net::Clock::time_point::max();
  struct Case {
    std::string name;
    std::vector<ViewerProgress> viewers;
    std::optional<net::Clock::time_point> waitUntil;
    std::vector<std::size_t> cutOff;
    net::Clock::duration patience = net::Clock::duration::max();
    bool onProbation = false;
  };
  const std::vector<Case> cases = {
      {"no viewer", {}, std::nullopt, {}},
      {"nobody above the mark: read on", {{50, now - 9s}, {100, now - 9s}}, std::nullopt, {}},
      {"a lone viewer that takes nothing is waited for, and never cut off",
       {{5000, now - 9s}},
       never,
       {}},
      {"the viewer furthest ahead is waited for until it drains",
       {{300, now - 9s}, {400, now - 9s}},
       never,
       {}},
      {"another above the mark is waited for until its window ends",
       {{0, now}, {500, now - 1500ms}},
       now + 500ms,
       {}},
      {"the earliest end of a window wins",
       {{0, now}, {500, now - 500ms}, {500, now - 1500ms}},
       now + 500ms,
       {}},
      {"stalled and under the limit: not waited for, kept",
       {{0, now}, {900, now - 2s}},
       std::nullopt,
       {}},
      {"stalled past the limit: cut off", {{0, now}, {1001, now - 3s}}, std::nullopt, {1}},
      {"past the limit within its window: waited for, kept",
       {{0, now}, {1001, now - 1s}},
       now + 1s,
       {}},
      {"behind a leader that itself waits: cut off, and the leader still waited for",
       {{1001, now - 9s}, {200, now - 9s}},
       never,
       {0}},
      {"two owing the same: one of them leads", {{500, now - 9s}, {500, now - 9s}}, never, {}},
      {"one yet to prove it reads is waited for while the console's patience lasts",
       {{0, now}, {500, now - 500ms, false}},
       now + 300ms,
       {},
       300ms,
       true},
      {"patience beyond its window: the window ends the wait",
       {{0, now}, {500, now - 500ms, false}},
       now + 1500ms,
       {},
       5s,
       true},
      {"patience spent: not waited for, and cut off past the limit",
       {{0, now}, {1001, now - 100ms, false}, {500, now - 100ms, false}},
       std::nullopt,
       {1},
       0s},
      {"a proven viewer gets its whole window whatever the patience",
       {{0, now}, {500, now - 500ms}},
       now + 1500ms,
       {},
       0s},
      {"a wait that is also for a proven viewer costs no patience",
       {{0, now}, {500, now - 500ms, false}, {500, now - 1s}},
       now + 1s,
       {},
       2s},
      {"the viewer furthest ahead is waited for, proven or not",
       {{500, now - 9s, false}},
       never,
       {},
       0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verdict = pace(c.viewers, now, limits, c.patience);
    EXPECT_EQ(verdict.waitUntil, c.waitUntil);
    EXPECT_EQ(verdict.cutOff, c.cutOff);
    EXPECT_EQ(verdict.onProbation, c.onProbation);
  }
}

TEST(PacingTest, PatienceHoldsOneWindowAndEarnsAnEighthOfTheTimeThatPassesInWaitsWorthHaving) {
  const ViewerLimits limits{.window = 2s};
  Patience patience(limits);
  const auto t0 = net::Clock::now();
  EXPECT_EQ(patience.left(t0), net::Clock::duration(2s));
  patience.spend(3s, t0);
  EXPECT_EQ(patience.left(t0), net::Clock::duration(0s));
  // Less than an eighth of a window is no wait worth having.
  EXPECT_EQ(patience.left(t0 + 1600ms), net::Clock::duration(0s));
  EXPECT_EQ(patience.left(t0 + 8s), net::Clock::duration(1s));
  EXPECT_EQ(patience.left(t0 + 60s), net::Clock::duration(2s));
}

// A connection that only tells what the kernel still holds of what was written to it.
class HoldingSite final : public net::Connection {
 public:
  asio::awaitable<net::IoResult> read(asio::mutable_buffer) override { co_return net::IoResult{}; }
  asio::awaitable<net::IoResult> writeV(std::span<const asio::const_buffer>) override {
    co_return net::IoResult{};
  }
  std::size_t unsentBytes() override { return held; }
  std::error_code close() override { return {}; }
  void setReadDeadline(net::Deadline) override {}
  void setWriteDeadline(net::Deadline) override {}

  std::size_t held = 0;
};

TEST(PacingTest, AViewersProgressIsWhatItTookNotWhatTheKernelTookForIt) {
  const ViewerLimits limits{.highWater = 100, .window = 2s, .floor = 50};
  HoldingSite site;
  ViewerPace viewer(limits);
  viewer.queued(300, site);
  const auto since = viewer.progress(site, net::Clock::now()).since;
  EXPECT_FALSE(viewer.progress(site, since).proven);
  // Written out, but all still held by the kernel: nothing taken, nothing earned.
  EXPECT_FALSE(viewer.sent(100, 100));
  site.held = 100;
  viewer.wrote(site, since + 1s);
  EXPECT_EQ(viewer.progress(site, since + 1s).since, since);
  EXPECT_FALSE(viewer.progress(site, since + 1s).proven);
  // Less than three quarters of a floor taken (what a kernel may hold for a peer that never
  // reads) proves nothing; three quarters prove it reads.
  site.held = 70;
  viewer.wrote(site, since + 1s);
  EXPECT_FALSE(viewer.progress(site, since + 1s).proven);
  site.held = 62;
  viewer.wrote(site, since + 1s);
  EXPECT_TRUE(viewer.progress(site, since + 1s).proven);
  // A floor's worth brings it to the present, however far behind it was.
  site.held = 0;
  viewer.wrote(site, since + 9s);
  EXPECT_EQ(viewer.progress(site, since + 9s).since, since + 9s);
  // Down to the mark: whoever waits for it must look again; a drop below it says nothing more.
  EXPECT_TRUE(viewer.sent(150, 150));
  EXPECT_FALSE(viewer.dropped());
  EXPECT_EQ(viewer.owed(), 0u);
}

TEST(PacingTest, WhatAViewerTakesEarnsItsShareOfAWindowSoACoarseCountNeverCutsASteadyReader) {
  const ViewerLimits limits{.highWater = 100, .window = 2s, .floor = 100};
  constexpr std::size_t kWritten = 1000000;
  HoldingSite site;
  site.held = kWritten;
  ViewerPace viewer(limits);
  viewer.queued(1000, site);
  const auto from = viewer.progress(site, net::Clock::now()).since;
  viewer.sent(kWritten, 0);
  // Half a floor taken earns half a window; a write that seems to give some back (the kernel
  // counting a buffer's overhead) takes nothing away, nor is what it gave back earned twice.
  site.held = kWritten - 50;
  viewer.wrote(site, from + 1500ms);
  EXPECT_EQ(viewer.progress(site, from + 1500ms).since, from + 1s);
  site.held = kWritten - 30;
  viewer.wrote(site, from + 1600ms);
  site.held = kWritten - 50;
  viewer.wrote(site, from + 1700ms);
  EXPECT_EQ(viewer.progress(site, from + 1700ms).since, from + 1s);
  // A reader at 1.2 floors a window, whose count the kernel moves only in steps of 80: it is
  // never a window behind. Judged a window at a time, a window that saw one step would cut it
  // off.
  std::size_t read = 50;
  for (auto at = from + 1800ms; at < from + 60s; at += 100ms) {
    read += 6;
    site.held = kWritten - read / 80 * 80;
    viewer.wrote(site, at);
    const auto since = viewer.progress(site, at).since;
    ASSERT_LT(at - since, limits.window);
    ASSERT_LE(since, at);
  }
}

}  // namespace
}  // namespace zc::session
