// Which event loop each console key lives on: the one structure the loops share. A key has an
// entry while its console is open or being opened, or a hand-over to it is on its way, so that
// every join of a key reaches the one loop that may hold its console connection. Each change is
// a short stretch under one lock; nothing in it waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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

class LoopTable : public std::enable_shared_from_this<LoopTable> {
 public:
  using Clock = std::chrono::steady_clock;
  // How often a loop with consoles takes its output rate.
  static constexpr std::chrono::seconds kRateWindow{1};
  // Rates that differ by less than this are the same load; then fewer consoles decide.
  static constexpr std::uint64_t kRateStep = 1'000'000;

  // Keeps its key's entry, and with it the key's loop, for as long as it lives.
  class Hold {
   public:
    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

    std::size_t loop() const { return loop_; }
    // Lets go of the entry now rather than at the end of the hold's life.
    void reset();

   private:
    friend class LoopTable;
    Hold(std::shared_ptr<LoopTable> table, std::string key, std::size_t loop)
        : table_(std::move(table)), key_(std::move(key)), loop_(loop) {}

    std::shared_ptr<LoopTable> table_;
    std::string key_;
    std::size_t loop_;
  };

  explicit LoopTable(std::size_t loops);

  std::size_t loops() const { return loads_.size(); }
  // Where a join of `key` is to go: the loop its entry names, or for a key with none the
  // least busy loop, which the new entry then names. The hold keeps it so until the join is
  // over.
  Hold route(const std::string& key);
  // Keeps `key`'s entry for a console open on `loop`, creating it there if there is none. A
  // console takes one for as long as it is registered.
  Hold hold(const std::string& key, std::size_t loop);
  // The loop a key's entry names, if it has one.
  std::optional<std::size_t> placed(const std::string& key) const;

  // What the consoles of `loop` add their output to; it lives as long as the table.
  std::shared_ptr<OutputMeter> meter(std::size_t loop);
  // Takes `loop`'s output rate since its last sample; its service calls it every kRateWindow
  // while the loop has consoles. A loop without consoles has none.
  void sample(std::size_t loop, Clock::time_point now = Clock::now());
  // Viewer numbers rise across every console of every loop and are never reused.
  std::uint64_t nextViewer() { return lastViewer_.fetch_add(1, std::memory_order_relaxed) + 1; }

 private:
  struct Entry {
    std::size_t loop;
    std::size_t holds;
  };
  struct Load {
    OutputMeter meter;
    std::uint64_t counted = 0;  // the meter's total at the last sample
    Clock::time_point sampled;  // when that was
    std::uint64_t rate = 0;     // bytes per second between the last two samples
    std::size_t consoles = 0;   // keys with an entry on this loop
  };

  Hold take(const std::string& key, std::optional<std::size_t> loop);
  void release(const std::string& key);
  // The loop with the least output lately; among loops alike in that, the one with the fewest
  // consoles; then the first, which accepts, so that a join placed there crosses no thread.
  std::size_t leastBusy() const;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::vector<Load> loads_;
  std::atomic<std::uint64_t> lastViewer_{0};
};

}  // namespace zc::session
