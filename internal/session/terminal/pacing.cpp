#include "internal/session/terminal/pacing.h"

#include <algorithm>

namespace zc::session {

std::size_t ViewerPace::taken(net::Connection& site) const {
  return written_ - std::min(site.unsentBytes(), written_);
}

void ViewerPace::look(net::Connection& site, net::Clock::time_point now) {
  const auto took = taken(site);
  // Three quarters of a floor: well over what a kernel holds for a peer that never reads (a
  // loopback TCP receive window, 64 to 128 KiB), and within a reader's reach at the floor's
  // pace in its first window even when the kernel counts a buffer at a time.
  proven_ = proven_ || took >= limits_.floor - limits_.floor / 4;
  // The kernel counts a buffer's overhead as held, so a write can make what was taken seem to
  // shrink for a moment: credit only what goes past the most seen.
  const auto more = took - std::min(takenBy_, took);
  takenBy_ = std::max(takenBy_, took);
  // A floor's worth taken starts the window anew; less earns its share of a window, never
  // past the present.
  const auto window = std::chrono::duration_cast<net::Clock::duration>(limits_.window);
  const auto earned = window * static_cast<net::Clock::rep>(std::min(more, limits_.floor)) /
                      static_cast<net::Clock::rep>(limits_.floor);
  since_ =
      more >= limits_.floor || now - since_ <= earned ? std::max(since_, now) : since_ + earned;
}

void ViewerPace::queued(std::size_t cost, net::Connection& site) {
  const bool wasAbove = above();
  owed_ += cost;
  if (!wasAbove && above()) {
    since_ = net::Clock::now();
    takenBy_ = taken(site);
  }
}

bool ViewerPace::sent(std::size_t bytes, std::size_t cost) {
  const bool wasAbove = above();
  written_ += bytes;
  // A drop forgot everything owed, also what the writer was still writing.
  owed_ -= std::min(owed_, cost);
  return wasAbove && !above();
}

void ViewerPace::wrote(net::Connection& site, net::Clock::time_point now) {
  if (above()) {
    look(site, now);
  }
}

bool ViewerPace::dropped() {
  const bool wasAbove = above();
  owed_ = 0;
  return wasAbove;
}

ViewerProgress ViewerPace::progress(net::Connection& site, net::Clock::time_point now) {
  if (above()) {
    if (!proven_ || now >= since_ + limits_.window) {
      look(site, now);
    }
  }
  return {owed_, since_, proven_};
}

net::Clock::duration Patience::left(net::Clock::time_point now) {
  if (at_ != net::Clock::time_point{}) {
    left_ = std::min(cap_, left_ + (now - at_) / kEarnedShare);
  }
  at_ = now;
  // Spent in waits worth having: a console out of patience reads on until it has earned an
  // eighth of a window again, rather than waiting in slivers as it earns them.
  return left_ >= cap_ / kLeastShare ? left_ : net::Clock::duration::zero();
}

void Patience::spend(net::Clock::duration waited, net::Clock::time_point now) {
  left(now);
  left_ -= std::min(left_, waited);
}

Pace pace(std::span<const ViewerProgress> viewers, net::Clock::time_point now,
          const ViewerLimits& limits, net::Clock::duration patience) {
  Pace out;
  const auto leader = std::min_element(
      viewers.begin(), viewers.end(),
      [](const ViewerProgress& a, const ViewerProgress& b) { return a.owed < b.owed; });
  bool onlyProbation = true;
  const auto waitFor = [&](net::Clock::time_point until, bool probation) {
    out.waitUntil = std::min(out.waitUntil.value_or(until), until);
    onlyProbation = onlyProbation && probation;
  };
  // Saturating: the default patience is unbounded.
  const auto patienceEnds = patience >= net::Clock::time_point::max() - now
                                ? net::Clock::time_point::max()
                                : now + patience;
  for (auto it = viewers.begin(); it != viewers.end(); ++it) {
    if (it->owed <= limits.highWater) {
      continue;
    }
    const auto stallsAt =
        it->proven ? it->since + limits.window : std::min(it->since + limits.window, patienceEnds);
    if (it == leader) {
      waitFor(net::Clock::time_point::max(), false);
    } else if (now < stallsAt) {
      waitFor(stallsAt, !it->proven);
    } else if (it->owed > limits.queueLimit) {
      out.cutOff.push_back(static_cast<std::size_t>(it - viewers.begin()));
    }
  }
  out.onProbation = out.waitUntil.has_value() && onlyProbation;
  return out;
}

}  // namespace zc::session
