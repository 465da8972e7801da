/*
 * Gives each console key one event loop and keeps it there by counting holds. The first take of a
 * key creates its entry and counts a console on the chosen loop; the release of its last hold
 * undoes both. Samples turn meter totals into rates, which rank the loops when a new key is
 * placed. One mutex guards entries and loads, while the meters are atomic and are added to without
 * it.
 */
#include "internal/session/loop_table.h"

#include <tuple>
#include <utility>

namespace zc::session {

LoopTable::Hold& LoopTable::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    reset();
    table_ = std::move(other.table_);
    key_ = std::move(other.key_);
    loop_ = other.loop_;
  }
  return *this;
}

// Unlocking and erasing from the table report no errors.
LoopTable::Hold::~Hold() {
  reset();
}

void LoopTable::Hold::reset() {
  // Emptying table_ first makes a second reset, or the destructor after one, do nothing. The local
  // pointer keeps the table alive until release has unlocked its mutex.
  if (auto table = std::exchange(table_, nullptr)) {
    table->release(key_);
  }
}

LoopTable::LoopTable(std::size_t loops) : loads_(loops == 0 ? 1 : loops) {}

LoopTable::Hold LoopTable::route(const std::string& key) {
  return take(key, std::nullopt);
}

LoopTable::Hold LoopTable::hold(const std::string& key, std::size_t loop) {
  return take(key, loop);
}

LoopTable::Hold LoopTable::take(const std::string& key, std::optional<std::size_t> loop) {
  const std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // A loop named by the caller counts only for a new key; an existing entry keeps its own.
    const auto chosen = loop ? *loop : leastBusy();
    auto& load = loads_.at(chosen);
    if (load.consoles++ == 0) {
      // The first sample counts from here, not from the loop's last console.
      load.counted = load.meter.total();
      load.sampled = Clock::now();
    }
    it = entries_.emplace(key, Entry{chosen, 0}).first;
  }
  ++it->second.holds;
  return Hold(shared_from_this(), key, it->second.loop);
}

void LoopTable::release(const std::string& key) {
  const std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || --it->second.holds > 0) {
    return;
  }
  auto& load = loads_[it->second.loop];
  if (--load.consoles == 0) {
    // Output of consoles that have all closed says nothing of what a new one will meet.
    load.rate = 0;
  }
  entries_.erase(it);
}

std::optional<std::size_t> LoopTable::placed(const std::string& key) const {
  const std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? std::nullopt : std::optional(it->second.loop);
}

std::shared_ptr<OutputMeter> LoopTable::meter(std::size_t loop) {
  // Shares ownership of the whole table while pointing at one meter in it; loads_ never changes
  // size, so the address stays good.
  return {shared_from_this(), &loads_.at(loop).meter};
}

void LoopTable::sample(std::size_t loop, Clock::time_point now) {
  const std::lock_guard lock(mu_);
  auto& load = loads_.at(loop);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - load.sampled).count();
  if (load.consoles == 0 || elapsed <= 0) {
    return;
  }
  const auto total = load.meter.total();
  // With 3,000,000 new bytes in 1,500 ms the rate is 2,000,000 bytes per second.
  load.rate = (total - load.counted) * 1000 / static_cast<std::uint64_t>(elapsed);
  load.counted = total;
  load.sampled = now;
}

// Runs under the lock take already holds; locking mu_ again here would deadlock.
std::size_t LoopTable::leastBusy() const {
  const auto rank = [](const Load& load) {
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
