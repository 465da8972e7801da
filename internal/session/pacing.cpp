/*
 * Decides from each viewer's backlog whether the console reader waits, until when, and whom to cut
 * off; it keeps no state between calls.
 */
#include "internal/session/pacing.h"

#include <algorithm>

namespace zc::session {

Pace pace(std::span<const ViewerProgress> viewers, net::Clock::time_point now,
          const ViewerLimits& limits) {
  Pace out;
  const auto leader = std::min_element(
      viewers.begin(), viewers.end(),
      [](const ViewerProgress& a, const ViewerProgress& b) { return a.owed < b.owed; });
  const auto waitFor = [&](net::Clock::time_point until) {
    // Keeps the earliest time, so a leader's max() gives way to another viewer's stall time.
    out.waitUntil = std::min(out.waitUntil.value_or(until), until);
  };
  for (auto it = viewers.begin(); it != viewers.end(); ++it) {
    if (it->owed <= limits.highWater) {
      continue;
    }
    const auto stallsAt = it->since + limits.window;
    if (it == leader) {
      waitFor(net::Clock::time_point::max());
    } else if (now < stallsAt) {
      waitFor(stallsAt);
    } else if (it->owed > limits.queueLimit) {
      out.cutOff.push_back(static_cast<std::size_t>(it - viewers.begin()));
    }
  }
  return out;
}

}  // namespace zc::session
