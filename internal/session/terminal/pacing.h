// How a terminal console's output is paced to its viewers: the limits, each viewer's standing,
// and the one rule that says when the console waits, when a viewer has stalled and when it is
// cut off.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "internal/net/connection.h"
#include "internal/session/console.h"

namespace zc::session {

// A viewer as the rule sees it.
struct ViewerProgress {
  // What its queue holds in memory: chunks queued, and taken but not yet written.
  std::size_t owed = 0;
  // While it owes more than the mark: how far its taking has kept to the floor's pace. A
  // floor's worth taken brings this to the present, less moves it on by its share of a window;
  // it has stalled once this is a whole window behind.
  net::Clock::time_point since;
  // It has taken most of a floor since it joined: it reads, and is worth a whole window.
  bool proven = true;
};

// One viewer's standing, advanced by its writer and read by the rule. What the viewer has
// taken is what was written to its connection less what the kernel still holds for it, so
// progress means the same over TCP and Unix sockets, whatever their buffers and wake-up points.
// The kernel's count moves in steps of a buffer or a segment (tens of KiB): progress is
// credited as it comes rather than judged window by window, so a step that falls just after a
// window's end never costs a reader above the floor its place.
class ViewerPace {
 public:
  explicit ViewerPace(const ViewerLimits& limits) : limits_(limits) {}

  // Output that holds `cost` bytes of memory was queued.
  void queued(std::size_t cost, net::Connection& site);
  // `bytes` of output holding `cost` were written out. True when that brought the viewer down
  // to the mark: a console reader waiting for it must look again.
  bool sent(std::size_t bytes, std::size_t cost);
  // After a write: what the viewer took since the last look earns it time.
  void wrote(net::Connection& site, net::Clock::time_point now);
  // Nothing is owed any more. True when that brought the viewer down to the mark.
  bool dropped();

  // What the rule judges, brought up to date with what the viewer has taken where the rule
  // needs it: at the end of its window, and while it has yet to prove itself.
  ViewerProgress progress(net::Connection& site, net::Clock::time_point now);
  std::size_t owed() const { return owed_; }

 private:
  bool above() const { return owed_ > limits_.highWater; }
  std::size_t taken(net::Connection& site) const;
  void look(net::Connection& site, net::Clock::time_point now);

  const ViewerLimits limits_;
  std::size_t owed_ = 0;
  std::size_t written_ = 0;  // bytes written out, in all
  // Above the mark: see ViewerProgress::since; and the most it had taken at the last look.
  net::Clock::time_point since_;
  std::size_t takenBy_ = 0;
  bool proven_ = false;
};

// How long a console may still wait for viewers that have yet to prove they read. Waiting for
// one costs the viewers that keep up; a chain of newcomers that never read must not hold the
// console back for longer than one window, however many join. It holds one window and earns an
// eighth of the time that passes, so after a chain the viewers that keep up run at least seven
// eighths of the time.
class Patience {
 public:
  explicit Patience(const ViewerLimits& limits) : cap_(limits.window), left_(cap_) {}

  net::Clock::duration left(net::Clock::time_point now);
  void spend(net::Clock::duration waited, net::Clock::time_point now);

 private:
  static constexpr int kEarnedShare = 8;
  static constexpr int kLeastShare = 8;
  const net::Clock::duration cap_;
  net::Clock::duration left_;
  net::Clock::time_point at_{};
};

struct Pace {
  // Empty: read on. Otherwise wait until then, or, at time_point::max(), until a viewer drains
  // to the mark or leaves.
  std::optional<net::Clock::time_point> waitUntil;
  // The wait is only for viewers yet to prove they read: it comes out of the console's
  // patience.
  bool onProbation = false;
  // The viewers, by position, to cut off.
  std::vector<std::size_t> cutOff;
};

// The viewer that owes least is always waited for, so the console never outruns every viewer
// and a lone viewer is never cut off. Any other viewer above the mark is waited for until it
// stalls, one yet to prove it reads no longer than `patience` allows; once stalled it is not,
// and past the queue limit it is cut off: it has fallen that far behind one that keeps up. A
// stalled viewer that drains to the mark is waited for again.
Pace pace(std::span<const ViewerProgress> viewers, net::Clock::time_point now,
          const ViewerLimits& limits, net::Clock::duration patience = net::Clock::duration::max());

}  // namespace zc::session
