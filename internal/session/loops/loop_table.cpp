/*
 * Maps each console key to one loop for as long as a hold on it lives, leaving load figures to
 * LoopLoads. A key's first take picks a loop and adds a console there; its last release takes both
 * back.
 */
#include "internal/session/loops/loop_table.h"

#include <utility>

namespace zc::session {

LoopTable::Hold& LoopTable::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // Releases the old entry before taking over the other's; the move then leaves other without a
    // table, so its destructor releases nothing.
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
  if (auto table = std::exchange(table_, nullptr)) {
    table->release(key_);
  }
}

LoopTable::LoopTable(std::shared_ptr<LoopLoads> loads) : loads_(std::move(loads)) {}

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
    // Choosing and counting lock the loads separately, but the table's lock spans both, so the
    // next new key sees this console counted. The order is table lock, then loads lock.
    const auto chosen = loop ? *loop : loads_->leastBusy();
    loads_->addConsole(chosen);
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
  loads_->removeConsole(it->second.loop);
  entries_.erase(it);
}

std::optional<std::size_t> LoopTable::placed(const std::string& key) const {
  const std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it == entries_.end() ? std::nullopt : std::optional(it->second.loop);
}

}  // namespace zc::session
