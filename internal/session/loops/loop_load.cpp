/*
 * Keeps a console count and a recent output rate for each loop, and picks the loop for a new
 * console from them. Consoles add to a loop's atomic meter without the lock; sample turns the
 * growth of its total into a rate under it.
 */
#include "internal/session/loops/loop_load.h"

#include <tuple>

namespace zc::session {

LoopLoads::LoopLoads(std::size_t loops) : loads_(loops == 0 ? 1 : loops) {}

std::shared_ptr<OutputMeter> LoopLoads::meter(std::size_t loop) {
  return {shared_from_this(), &loads_.at(loop).meter};
}

void LoopLoads::addConsole(std::size_t loop) {
  const std::lock_guard lock(mu_);
  auto& load = loads_.at(loop);
  if (load.consoles++ == 0) {
    // The first sample counts from here, not from the loop's last console.
    load.counted = load.meter.total();
    load.sampled = Clock::now();
  }
}

// Must match an earlier addConsole: the count is unsigned and would wrap below zero.
void LoopLoads::removeConsole(std::size_t loop) {
  const std::lock_guard lock(mu_);
  auto& load = loads_.at(loop);
  if (--load.consoles == 0) {
    // Output of consoles that have all closed says nothing of what a new one will meet.
    load.rate = 0;
  }
}

void LoopLoads::sample(std::size_t loop, Clock::time_point now) {
  const std::lock_guard lock(mu_);
  auto& load = loads_.at(loop);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - load.sampled).count();
  // Under a millisecond rounds to 0 and would divide by zero; those bytes stay uncounted until the
  // next sample.
  if (load.consoles == 0 || elapsed <= 0) {
    return;
  }
  const auto total = load.meter.total();
  load.rate = (total - load.counted) * 1000 / static_cast<std::uint64_t>(elapsed);
  load.counted = total;
  load.sampled = now;
}

std::size_t LoopLoads::leastBusy() const {
  const std::lock_guard lock(mu_);
  const auto rank = [](const Load& load) {
    // Whole steps compare first: 1,200,000 and 1,900,000 both give 1, so the console count
    // decides.
    return std::tuple(load.rate / kRateStep, load.consoles);
  };
  std::size_t best = 0;
  for (std::size_t i = 1; i < loads_.size(); ++i) {
    if (rank(loads_[i]) < rank(loads_[best])) {
      best = i;
    }
  }
  return best;
}

}  // namespace zc::session
