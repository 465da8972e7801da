// How a terminal console's output is paced to its viewers: the limits, and the one rule that
// says when the console waits, when a viewer has stalled and when it is cut off.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "internal/net/connection.h"

namespace zc::session {

struct ViewerLimits {
  // The console reader waits while a viewer it waits for owes more than this.
  std::size_t highWater = std::size_t{256} << 10;
  // A viewer above the mark that takes less than `floor` within `window` has stalled. Bursts,
  // pauses of a second and a slow start all take more than that; a viewer that takes nothing
  // is found within the window.
  std::chrono::milliseconds window{2000};
  std::size_t floor = std::size_t{256} << 10;
  // A stalled viewer that owes more than this (64 scrollbacks) has fallen too far behind.
  std::size_t queueLimit = std::size_t{4} << 20;
};

// A viewer as the rule sees it.
struct ViewerProgress {
  // What its queue holds in memory: chunks queued, and taken but not yet written.
  std::size_t owed = 0;
  // While it owes more than the mark: since when it has taken less than the floor.
  net::Clock::time_point since;
};

struct Pace {
  // Empty: read on. Otherwise wait until then, or, at time_point::max(), until a viewer drains
  // to the mark or leaves.
  std::optional<net::Clock::time_point> waitUntil;
  // The viewers, by position, to cut off.
  std::vector<std::size_t> cutOff;
};

// The viewer that owes least is always waited for, so the console never outruns every viewer
// and a lone viewer is never cut off. Any other viewer above the mark is waited for until it
// stalls; once stalled it is not, and past the queue limit it is cut off: it has fallen that
// far behind one that keeps up. A stalled viewer that drains to the mark is waited for again.
Pace pace(std::span<const ViewerProgress> viewers, net::Clock::time_point now,
          const ViewerLimits& limits);

}  // namespace zc::session
