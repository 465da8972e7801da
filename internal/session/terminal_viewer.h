// A viewer of a terminal console: its admin-site connection, its output queue and how far it
// is behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/steady_timer.hpp>

#include "internal/net/connection.h"
#include "internal/session/chunk.h"

namespace zc::session {

// The console reader waits while a viewer that keeps up owes more than this.
inline constexpr std::size_t kViewerHighWater = std::size_t{256} << 10;
// A viewer above the high-water mark for longer than this has stalled and is not waited for:
// one that drains at least a mark per patience (about 1 MB/s) always is.
inline constexpr std::chrono::milliseconds kViewerPatience{250};
// Past this much owed (64 scrollbacks) a stalled viewer has fallen too far behind.
inline constexpr std::size_t kViewerQueueLimit = std::size_t{4} << 20;

// The queue follows the rule of service.h: enqueue, close, take's inspection and sent never
// co_await while they touch it.
class TerminalViewer {
 public:
  // `drained` is cancelled whenever the viewer comes back down to the high-water mark, or its
  // queue ends, to wake the console reader that may be waiting for it.
  TerminalViewer(net::ConnectionPtr site, const asio::any_io_executor& ex,
                 std::shared_ptr<asio::steady_timer> drained);

  // The admin-site connection.
  const net::ConnectionPtr& site() const { return site_; }

  // Appends a shared chunk and wakes the pump; never waits. Returns false when the viewer owes
  // more than kViewerQueueLimit: the caller must cut it off.
  bool enqueue(const Chunk& chunk);
  // Ends the queue; what is pending is still handed out. A second close does nothing.
  void close();
  // Ends the queue and drops what is pending: for a viewer that has been cut off, or whose
  // pump has ended.
  void drop();
  // Replaces `batch` with everything pending, oldest first, and gives the batch's old room to
  // the queue, so neither grows anew for every take. Waits while the queue is open and empty;
  // false once it has ended. Only the viewer's output pump calls it. What is taken is still
  // owed until the pump reports it sent.
  asio::awaitable<bool> take(std::vector<Chunk>& batch);
  // The pump has written `chunk` out.
  void sent(const Chunk& chunk);

  // True while the viewer owes more than the high-water mark and has not yet run out of
  // patience: the console reader waits for it until patienceEnds().
  bool holdsBack(net::Clock::time_point now) const;
  net::Clock::time_point patienceEnds() const { return *aboveSince_ + kViewerPatience; }
  // What the viewer holds in memory: chunks queued, and taken but not yet written.
  std::size_t owed() const { return owed_; }

 private:
  using WakeSignal = asio::experimental::channel<void(std::error_code, bool)>;

  void raise();

  net::ConnectionPtr site_;
  std::vector<Chunk> pending_;
  std::size_t owed_ = 0;
  // Since when the viewer has owed more than the high-water mark, if it does.
  std::optional<net::Clock::time_point> aboveSince_;
  bool closed_ = false;
  // Raised only while the pump waits in take(); one slot, so a second wake-up is dropped.
  WakeSignal wake_;
  bool waiting_ = false;
  std::shared_ptr<asio::steady_timer> drained_;
};

}  // namespace zc::session
