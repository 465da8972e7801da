// How busy each event loop is: the console output it has carried lately, and how many consoles
// it holds. Every loop counts its own output; the loop table asks which loop is least busy when
// it places a new key. Each change is a short stretch under one lock; nothing in it waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace zc::session {

// How much console output a loop has carried. Its own loop adds; any loop reads.
class OutputMeter {
 public:
  void add(std::size_t bytes) { bytes_.fetch_add(bytes, std::memory_order_relaxed); }
  std::uint64_t total() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> bytes_{0};
};

class LoopLoads : public std::enable_shared_from_this<LoopLoads> {
 public:
  using Clock = std::chrono::steady_clock;
  // How often a loop with consoles takes its output rate.
  static constexpr std::chrono::seconds kRateWindow{1};
  // Rates that differ by less than this are the same load; then fewer consoles decide.
  static constexpr std::uint64_t kRateStep = 1'000'000;

  explicit LoopLoads(std::size_t loops);

  std::size_t loops() const { return loads_.size(); }
  // What the consoles of `loop` add their output to; it lives as long as the loads.
  std::shared_ptr<OutputMeter> meter(std::size_t loop);
  // A console key placed on `loop`, or taken off it. A loop's first console measures its rate
  // afresh; once its last has gone, what they wrote counts no more.
  void addConsole(std::size_t loop);
  void removeConsole(std::size_t loop);
  // Takes `loop`'s output rate since its last sample; its service calls it every kRateWindow
  // while the loop has consoles. A loop without consoles has none.
  void sample(std::size_t loop, Clock::time_point now = Clock::now());
  // The loop with the least output lately; among loops alike in that, the one with the fewest
  // consoles; then the first, which accepts, so that a join placed there crosses no thread.
  std::size_t leastBusy() const;

 private:
  struct Load {
    OutputMeter meter;
    std::uint64_t counted = 0;  // the meter's total at the last sample
    Clock::time_point sampled;  // when that was
    std::uint64_t rate = 0;     // bytes per second between the last two samples
    std::size_t consoles = 0;   // keys placed on this loop
  };

  mutable std::mutex mu_;
  std::vector<Load> loads_;
};

}  // namespace zc::session
