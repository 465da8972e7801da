/*
 * Checks the verdict of pace against a table of viewer states, all judged at one moment under the
 * same small limits. A verdict holds a time to wait until, where no value means read on and the
 * maximum time point means wait without an end, and the indexes of the viewers to cut off.
 */
#include "internal/session/pacing.h"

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
  };
  // Each viewer is the bytes it owes and the time its progress counts from. With a window of 2s,
  // one at now - 1500ms has 500ms left, hence now + 500ms; at now - 2s the window has just run out
  // and nobody waits for it. Owing 1001 is past the limit of 1000, while 900 is not.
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto verdict = pace(c.viewers, now, limits);
    EXPECT_EQ(verdict.waitUntil, c.waitUntil);
    EXPECT_EQ(verdict.cutOff, c.cutOff);
  }
}

}  // namespace
}  // namespace zc::session
