// The stop context: ends once, at the first SIGINT or SIGTERM (or when told to), and lets
// tasks test it, await it, or register a callback for it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>

#include "internal/net/signal.h"

namespace zc::net {

class StopContext : public std::enable_shared_from_this<StopContext> {
 public:
  // Unregisters its callback when destroyed, so a watcher never outlives what it watches.
  class Watch {
   public:
    Watch() = default;
    Watch(std::weak_ptr<StopContext> ctx, std::uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    Watch(Watch&& other) noexcept;
    Watch& operator=(Watch&& other) noexcept;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

   private:
    std::weak_ptr<StopContext> ctx_;
    std::uint64_t id_ = 0;
  };

  explicit StopContext(const asio::any_io_executor& ex);

  bool ended() const { return ended_; }
  // Ends the context once; later calls do nothing.
  void end();
  // Completes when the context ends (at once if it has).
  asio::awaitable<void> wait();
  // Runs `fn` when the context ends (at once if it has). Dropping the Watch cancels it.
  [[nodiscard]] Watch onEnd(std::function<void()> fn);

  // Ends the context at the first SIGINT or SIGTERM; those signals stop acting on their own.
  void listenForSignals();
  // Gives SIGINT and SIGTERM their default action back.
  void stopSignals();

 private:
  bool ended_ = false;
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, std::function<void()>> watchers_;
  Signal done_;
  asio::signal_set signals_;
};

using StopContextPtr = std::shared_ptr<StopContext>;

}  // namespace zc::net
