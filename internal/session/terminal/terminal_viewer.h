// A viewer of a terminal console: its admin-site connection, its output queue, the writer
// that empties the queue into the connection, and how well it keeps up.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/channel.hpp>

#include "internal/net/connection.h"
#include "internal/net/signal.h"
#include "internal/session/terminal/chunk.h"
#include "internal/session/terminal/pacing.h"

namespace zc::session {

// The queue follows the rule of service.h: enqueue, endQueue, drop, take's inspection and the
// writer's accounting never co_await while they touch it.
class TerminalViewer {
 public:
  // `readerWake` is raised whenever the viewer comes back down to the high-water mark, or its
  // queue ends, to wake the console reader that may be waiting for it.
  TerminalViewer(net::ConnectionPtr site, asio::any_io_executor ex, const ViewerLimits& limits,
                 std::shared_ptr<net::Signal> readerWake);

  // The admin-site connection.
  const net::ConnectionPtr& site() const { return site_; }

  // Appends a shared chunk and wakes the writer; never waits.
  void enqueue(const Chunk& chunk);
  // Ends the queue (not the connection); what is pending is still written. A second call does
  // nothing.
  void endQueue();
  // Ends the queue and drops what is pending: for a viewer that has been cut off, or whose
  // writer has ended.
  void drop();

  // The viewer's writer: writes `scrollback`, then the queue as it fills, until the queue ends
  // or a write fails, and gives that failure. Nothing is owed once it returns.
  asio::awaitable<std::error_code> writeOut(std::vector<std::byte> scrollback);

  // What the pacing rule needs to know of the viewer.
  ViewerProgress progress() { return pace_.progress(*site_, net::Clock::now()); }

  // Every byte the viewer is still owed, oldest first: the rest of its scrollback, of the take
  // in hand and of its queue. Exact whenever the writer waits.
  std::string owed() const;

 private:
  using WakeSignal = asio::experimental::channel<void(std::error_code, bool)>;

  // Replaces the batch with everything pending, oldest first, and gives the batch's old room to
  // the queue, so neither grows anew for every take. Waits while the queue is open and empty;
  // false once it has ended. What is taken is still owed until it has been sent.
  asio::awaitable<bool> take();
  // Writes the batch out in gathered writes, `gathered` lending its room.
  asio::awaitable<std::error_code> sendBatch(std::vector<asio::const_buffer>& gathered);
  void raise();
  // Wakes a console reader that may be waiting for this viewer, when `drained` says it must.
  void wakeReader(bool drained);

  net::ConnectionPtr site_;
  asio::any_io_executor ex_;
  std::vector<Chunk> pending_;
  // What the writer writes before its queue, and how much of it has left.
  std::vector<std::byte> first_;
  std::size_t firstSent_ = 0;
  // The take in hand: batch_[next_] has left up to offset_, and every chunk before it whole.
  std::vector<Chunk> batch_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
  ViewerPace pace_;
  // Bytes written since the writer last let the event loop run.
  std::size_t sinceTrip_ = 0;
  bool ended_ = false;
  // Raised only while the writer waits in take(); one slot, so a second wake-up is dropped.
  WakeSignal wake_;
  bool waiting_ = false;
  std::shared_ptr<net::Signal> readerWake_;
};

}  // namespace zc::session
