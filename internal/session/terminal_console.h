// A terminal console: one console connection shared by all its viewers. Every byte of its
// output goes to every viewer, after the scrollback for a viewer that joins late; every read of
// a viewer's input reaches the console whole. It closes when its last viewer leaves, or when
// the console ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "internal/net/async_mutex.h"
#include "internal/net/connection.h"
#include "internal/session/chunk.h"
#include "internal/session/loop_table.h"
#include "internal/session/membership.h"
#include "internal/session/scrollback.h"
#include "internal/session/terminal_viewer.h"

namespace zc::session {

struct ViewerInput;

// The viewers' table and the scrollback follow the rule of service.h: no co_await while they
// are touched.
class TerminalConsole : public std::enable_shared_from_this<TerminalConsole> {
 public:
  // Called once, as the console closes, so that the registry lets go of it.
  using Forget = std::function<void(const TerminalConsole&)>;

  // Counts its output in `meter`, its loop's.
  TerminalConsole(asio::any_io_executor ex, net::ConnectionPtr conn, Forget forget,
                  std::shared_ptr<OutputMeter> meter);

  // Joins `site` as viewer `number` without a suspension, so that it sees every byte of output
  // exactly once: in its scrollback copy or in its queue. Starts the viewer's output pump and
  // input reader, and with the first viewer the console reader.
  void join(std::uint64_t number, net::ConnectionPtr site);

  // The console connection is closed and the console has left the registry.
  bool closed() const { return closed_; }
  const std::unordered_map<std::uint64_t, std::shared_ptr<TerminalViewer>>& viewers() const {
    return viewers_;
  }

 private:
  friend class Membership<TerminalConsole>;
  using Member = Membership<TerminalConsole>;

  // The one way out of the console; the last viewer out closes it.
  void leave(std::uint64_t number);
  // Closes the console connection once, leaves the registry and ends every viewer's queue.
  void close();
  // Takes a viewer that fell too far behind out and closes its connection.
  void cutOff(std::uint64_t number, const std::shared_ptr<TerminalViewer>& viewer);

  // Until when the console reader is to wait for a viewer that keeps up but owes more than the
  // high-water mark; nothing when none does, or the console has been closed.
  std::optional<net::Clock::time_point> heldBackUntil() const;
  // Reads the console until it ends, fanning each read out; then closes the console.
  asio::awaitable<void> readOutput();
  void deliver(const Chunk& chunk);

  // Writes the scrollback copy, then the viewer's queue, to its admin site.
  asio::awaitable<void> pump(std::uint64_t number, std::shared_ptr<TerminalViewer> viewer,
                             std::vector<std::byte> scrollback);
  // Writes one take of a viewer's queue out, `gathered` lending its room; `sinceTrip` counts
  // the bytes written since the pump last let the event loop run.
  asio::awaitable<std::error_code> sendBatch(net::Connection& site, TerminalViewer& viewer,
                                             const std::vector<Chunk>& batch,
                                             std::vector<asio::const_buffer>& gathered,
                                             std::size_t& sinceTrip);

  // Reads the viewer's input until its admin site ends; the membership's end takes it out.
  asio::awaitable<void> readInput(Member member, net::ConnectionPtr site);
  // Writes the viewer's input to the console, oldest first, until none is left or a write fails.
  asio::awaitable<void> writeInput(std::shared_ptr<ViewerInput> input);
  // Writes one read of viewer input whole, under the write lock, so reads never interleave.
  asio::awaitable<std::error_code> writeToConsole(std::span<const std::byte> bytes);

  asio::any_io_executor ex_;
  const net::ConnectionPtr conn_;
  Forget forget_;
  const std::shared_ptr<OutputMeter> meter_;
  std::unordered_map<std::uint64_t, std::shared_ptr<TerminalViewer>> viewers_;
  Scrollback scroll_;
  net::AsyncMutex writeMu_;
  // The console reader waits on it while a viewer holds it back; the viewer draining to its
  // high-water mark, or leaving, cancels the wait.
  const std::shared_ptr<asio::steady_timer> readerWake_;
  bool reading_ = false;
  bool closed_ = false;
};

}  // namespace zc::session
