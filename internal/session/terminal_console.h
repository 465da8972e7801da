// A terminal console: one console connection shared by all its viewers. Every byte of its
// output goes to every viewer, after the scrollback for a viewer that joins late; every read of
// a viewer's input reaches the console whole. It closes when its last viewer leaves, or when
// the console ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "internal/net/connection.h"
#include "internal/session/chunk.h"
#include "internal/session/loop_table.h"
#include "internal/session/membership.h"
#include "internal/session/pacing.h"
#include "internal/session/scrollback.h"
#include "internal/session/terminal_viewer.h"
#include "internal/session/viewer_input.h"

namespace zc::session {

// The viewers' table and the scrollback follow the rule of service.h: no co_await while they
// are touched.
class TerminalConsole : public std::enable_shared_from_this<TerminalConsole> {
 public:
  // Called once, as the console closes, so that the registry lets go of it.
  using Forget = std::function<void(const TerminalConsole&)>;

  // Counts its output in `meter`, its loop's, and paces it to its viewers within `limits`.
  TerminalConsole(asio::any_io_executor ex, net::ConnectionPtr conn, Forget forget,
                  std::shared_ptr<OutputMeter> meter, const ViewerLimits& limits = {});

  // Joins `site` as viewer `number` without a suspension, so that it sees every byte of output
  // exactly once: in its scrollback copy or in its queue. Starts the viewer's writer and input
  // reader, and with the first viewer the console reader.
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
  void cutOff(std::uint64_t number);

  // Applies the pacing rule to the viewers as they are now: cuts off those that fell too far
  // behind, and tells until when the console reader is to wait; nothing when it may read on.
  std::optional<net::Clock::time_point> pace();
  // Reads the console until it ends, fanning each read out; then closes the console.
  asio::awaitable<void> readOutput();
  void deliver(const Chunk& chunk);

  // Runs the viewer's writer; a viewer that can no longer be written to leaves.
  asio::awaitable<void> writeOutput(std::uint64_t number, std::shared_ptr<TerminalViewer> viewer,
                                    std::vector<std::byte> scrollback);
  // Relays the viewer's input; the membership's end takes the viewer out.
  asio::awaitable<void> readInput(Member member, net::ConnectionPtr site);

  asio::any_io_executor ex_;
  const net::ConnectionPtr conn_;
  Forget forget_;
  const std::shared_ptr<OutputMeter> meter_;
  const ViewerLimits limits_;
  std::unordered_map<std::uint64_t, std::shared_ptr<TerminalViewer>> viewers_;
  Scrollback scroll_;
  const std::shared_ptr<ConsoleInput> input_;
  // The console reader waits on it while a viewer holds it back; the viewer draining to its
  // high-water mark, or leaving, cancels the wait.
  const std::shared_ptr<asio::steady_timer> readerWake_;
  // The pacing rule's view of the viewers, kept between reads for its room.
  std::vector<ViewerProgress> progress_;
  std::vector<std::uint64_t> numbers_;
  bool reading_ = false;
  bool closed_ = false;
};

}  // namespace zc::session
