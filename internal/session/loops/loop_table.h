// Which event loop each console key lives on: the one structure the loops share. A key has an
// entry while its console is open or being opened, or a hand-over to it is on its way, so that
// every join of a key reaches the one loop that may hold its console connection. Each change is
// a short stretch under one lock; nothing in it waits.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/session/loops/loop_load.h"

namespace zc::session {

class LoopTable : public std::enable_shared_from_this<LoopTable> {
 public:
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

  // Places new keys on the least busy of `loads`' loops.
  explicit LoopTable(std::shared_ptr<LoopLoads> loads);

  const std::shared_ptr<LoopLoads>& loads() const { return loads_; }
  // Where a join of `key` is to go: the loop its entry names, or for a key with none the
  // least busy loop, which the new entry then names. The hold keeps it so until the join is
  // over.
  Hold route(const std::string& key);
  // Keeps `key`'s entry for a console open on `loop`, creating it there if there is none. A
  // console takes one for as long as it is registered.
  Hold hold(const std::string& key, std::size_t loop);
  // The loop a key's entry names, if it has one. Only tests ask: an entry left behind would
  // pin its key to a loop for good.
  std::optional<std::size_t> placed(const std::string& key) const;

 private:
  struct Entry {
    std::size_t loop;
    std::size_t holds;
  };
  Hold take(const std::string& key, std::optional<std::size_t> loop);
  void release(const std::string& key);

  const std::shared_ptr<LoopLoads> loads_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace zc::session
