// A terminal console: one console connection shared by all its viewers. Every byte of its
// output goes to every viewer, after the scrollback for a viewer that joins late; every read of
// a viewer's input reaches the console whole. It closes when its last viewer leaves, or when
// the console ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "internal/base/error.h"
#include "internal/net/connection.h"
#include "internal/net/signal.h"
#include "internal/net/stop_context.h"
#include "internal/session/console.h"
#include "internal/session/held.h"
#include "internal/session/membership.h"
#include "internal/session/terminal/chunk.h"
#include "internal/session/terminal/pacing.h"
#include "internal/session/terminal/scrollback.h"
#include "internal/session/terminal/terminal_viewer.h"
#include "internal/session/terminal/viewer_input.h"

namespace zc::session {

// The viewers' table and the scrollback follow the rule of service.h: no co_await while they
// are touched.
class TerminalConsole : public std::enable_shared_from_this<TerminalConsole> {
 public:
  // What a join refuses a request with that names no console.
  static constexpr Errc kRefused = Errc::not_a_terminal;

  // A console over `conn` as it is: a terminal needs no handshake. It counts its output in the
  // setup's meter and paces it to its viewers within the setup's limits.
  static asio::awaitable<Result<std::shared_ptr<TerminalConsole>>>
  open(ConsoleSetup setup, net::StopContextPtr ctx, net::ConnectionPtr conn);
  TerminalConsole(ConsoleSetup setup, net::ConnectionPtr conn);

  // Joins `site` as viewer `number` without a suspension, so that it sees every byte of output
  // exactly once: in its scrollback copy or in its queue. Starts the viewer's writer and input
  // reader, and with the first viewer the console reader. Never refuses a viewer.
  asio::awaitable<std::error_code> join(std::uint64_t number, net::ConnectionPtr site);

  // Takes over the scrollback and the input an earlier image of the broker held, before any
  // viewer rejoins.
  void resume(const std::string& scrollback, const std::string& input);
  // Joins `site` as viewer `number`, as it was joined to the same console in an earlier image
  // of the broker, owing it `owed`; it gets no scrollback.
  void rejoin(std::uint64_t number, net::ConnectionPtr site, const std::string& owed);
  // Lets go of the console and its viewers for another image of the broker, as `key`; only
  // while no loop runs. Nothing when its connection cannot cross (TLS, an agent): it then
  // closes with its loop, as at a restart.
  std::optional<HeldConsole> hand(std::string key);

  // Whether the console has ended.
  bool closed() const { return end_.ended(); }
  // Seen by tests, for what they check of each viewer's pacing.
  const std::unordered_map<std::uint64_t, std::shared_ptr<TerminalViewer>>& viewers() const {
    return viewers_;
  }

 private:
  friend class Membership<TerminalConsole>;
  using Member = Membership<TerminalConsole>;

  // Adds `viewer` as `number` and starts its tasks, its writer with `first`.
  void admit(std::uint64_t number, std::shared_ptr<TerminalViewer> viewer,
             std::vector<std::byte> first);
  // The one way out of the console; the last viewer out closes it.
  void leave(std::uint64_t number);
  // Closes the console connection once, leaves the registry and ends every viewer's queue.
  void close();
  // Takes a viewer that fell too far behind out and closes its connection.
  void cutOff(std::uint64_t number);

  // Applies the pacing rule to the viewers as they are now: cuts off those that fell too far
  // behind, and tells until when the console reader is to wait; nothing when it may read on.
  Pace pace();
  // Reads the console until it ends, fanning each read out; then closes the console.
  asio::awaitable<void> readOutput();
  void deliver(const Chunk& chunk);

  // A viewer's two tasks, each holding a membership whose end takes the viewer out: its writer,
  // which ends once the viewer can no longer be written to or has left, and its input relay.
  // An idle viewer keeps every frame of both for its life, so they are started as they are,
  // with no frame of startTask's in between.
  static asio::awaitable<void> writeOutput(Member member, std::shared_ptr<TerminalViewer> viewer,
                                           std::vector<std::byte> scrollback);
  static asio::awaitable<void> readInput(Member member, asio::any_io_executor ex,
                                         net::ConnectionPtr site,
                                         std::shared_ptr<ConsoleInput> input);

  asio::any_io_executor ex_;
  const net::ConnectionPtr conn_;
  ConsoleEnd end_;
  const std::shared_ptr<OutputMeter> meter_;
  const ViewerLimits limits_;
  std::unordered_map<std::uint64_t, std::shared_ptr<TerminalViewer>> viewers_;
  Scrollback scroll_;
  const std::shared_ptr<ConsoleInput> input_;
  // The console reader waits on it while a viewer holds it back; the viewer draining to its
  // high-water mark, or leaving, raises it.
  const std::shared_ptr<net::Signal> readerWake_;
  // The pacing rule's view of the viewers, kept between reads for its room.
  std::vector<ViewerProgress> progress_;
  std::vector<std::uint64_t> numbers_;
  Patience patience_;
  bool reading_ = false;
};

}  // namespace zc::session
