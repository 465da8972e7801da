// The session service of one event loop: joins each admitted connection, as a viewer, to the
// console its admission line names, opening at most one console connection per console key.
//
// A service and all its consoles live on one event loop, so a lock of the session layer (the
// registry, a console's viewers and scrollback, a viewer's queue) is a stretch of code without
// a suspension point: every change of such state, and every fan-out, runs to its end without a
// co_await in the middle. Only a console's write lock spans I/O, and it is an asynchronous
// mutex. The loop table is the one thing shared with other loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "internal/base/error.h"
#include "internal/net/connection.h"
#include "internal/net/signal.h"
#include "internal/net/stop_context.h"
#include "internal/session/admit.h"
#include "internal/session/framebuffer/framebuffer_console.h"
#include "internal/session/held.h"
#include "internal/session/loops/loop_table.h"
#include "internal/session/terminal/pacing.h"
#include "internal/session/terminal/terminal_console.h"

namespace zc::session {

// Turns a grant into an open console connection; a join that dials fails with its error.
using Dial = std::function<asio::awaitable<Result<net::ConnectionPtr>>(net::StopContextPtr,
                                                                       std::string grant)>;

// An open console, of either kind.
using OpenConsole =
    std::variant<std::shared_ptr<TerminalConsole>, std::shared_ptr<FramebufferConsole>>;

class Service : public std::enable_shared_from_this<Service> {
 public:
  // The consoles of one event loop, `loop` of those that `table` places consoles on. Terminal
  // consoles pace their viewers within `limits`.
  Service(asio::any_io_executor ex, Dial dial, const ViewerLimits& limits,
          std::shared_ptr<LoopTable> table, std::size_t loop);

  // Joins `conn` to the console named, as viewer `number`, which no other viewer of that
  // console has; on error nothing of the viewer stays registered and the caller closes the
  // connection.
  asio::awaitable<std::error_code> join(net::StopContextPtr ctx, const Admission& admission,
                                        std::uint64_t number, net::ConnectionPtr conn);

  // Consoles open on this loop and viewers joined to them, as of now.
  struct Census {
    std::uint64_t consoles = 0;
    std::uint64_t viewers = 0;
  };
  Census census() const;

  // Lets go of every console of this loop that can cross, with its viewers, for another image
  // of the broker, into `held`; only while no loop runs. What cannot (consoles behind TLS or
  // an agent, framebuffer viewers inside their handshake) closes with the loop, as at a
  // restart, and is counted there.
  void hand(HeldBroker& held);
  // Takes over a console an earlier image handed over, on this loop, before it runs, its
  // connection taken back by `reopen`; a viewer whose socket cannot be adopted is closed. False,
  // with every descriptor of it closed, when the console's cannot be, or no viewer's can.
  bool resume(HeldConsole held, const Reopen& reopen);

  // The console registered under a key, if any. Only tests ask: a console left registered
  // after its end would keep its key from ever opening again.
  const OpenConsole* registered(const std::string& key) const;

 private:
  // An open console, and its key's place in the loop table for as long as it is registered.
  struct Registered {
    OpenConsole console;
    LoopTable::Hold placed;
  };
  // Held while a console key is being opened; joins of the same key wait for its outcome.
  struct OpeningGate {
    explicit OpeningGate(const asio::any_io_executor& ex) : released(ex) {}
    net::Signal released;
    // The console was opened and registered; otherwise every join that waited fails with it.
    bool opened = false;
  };
  // Marks a key as being opened for as long as it lives; its end wakes the joins that wait.
  class GateHold {
   public:
    GateHold(Service& service, std::string key)
        : service_(service), key_(std::move(key)),
          gate_(std::make_shared<OpeningGate>(service.ex_)) {
      service_.opening_.emplace(key_, gate_);
    }
    GateHold(const GateHold&) = delete;
    GateHold& operator=(const GateHold&) = delete;
    ~GateHold() {
      service_.opening_.erase(key_);
      gate_->released.raise();
    }
    // The opening succeeded: the joins that wait join the console registered.
    void markOpened() { gate_->opened = true; }

   private:
    Service& service_;
    const std::string key_;
    std::shared_ptr<OpeningGate> gate_;
  };

  // Waits out any other join that is opening `key`; then gives the console registered under
  // it, or nothing when the caller is to open the console itself (with a GateHold, taken
  // before its next suspension). Fails when the opening waited for failed, which a new one
  // would repeat, or when `site` leaves while it waits.
  asio::awaitable<Result<std::optional<OpenConsole>>> awaitOpening(const std::string& key,
                                                                   const net::ConnectionPtr& site);
  // Waits for the outcome of `gate`'s opening: whether it opened the console, or false when
  // `site` leaves first. Apart from awaitOpening, so that a join that waits for nothing keeps
  // a small frame (see openConsole).
  static asio::awaitable<bool> waitForOpening(std::shared_ptr<OpeningGate> gate,
                                              net::ConnectionPtr site);
  // Joins `conn` to the console registered under the admission's key, or to one it opens with
  // its grant.
  template <ConsoleShape Console>
  asio::awaitable<std::error_code> joinConsole(net::StopContextPtr ctx, const Admission& admission,
                                               std::uint64_t number, net::ConnectionPtr conn);
  // Dials `grant`, opens a console over the connection and registers it under `key`; joins of
  // the key wait for it meanwhile. Kept apart from joinConsole so that a join of an open console
  // has a small frame: Asio hands a freed frame's block to any smaller frame, and the long-lived
  // tasks a join starts would keep the slack of a large one.
  template <ConsoleShape Console>
  asio::awaitable<Result<std::shared_ptr<Console>>> openConsole(net::StopContextPtr ctx,
                                                                std::string key, std::string grant);
  // Registers `console` under `key`, on this loop.
  void enroll(const std::string& key, OpenConsole console);
  // Takes this loop's output rate every LoopLoads::kRateWindow while the loop has consoles;
  // only where there are other loops to place consoles on.
  asio::awaitable<void> sampleOutput();
  // What the console registered under `key` calls as it closes, once: the registry lets go of
  // it. It can end only after it was registered, and no newer console of the key can be
  // registered before it has ended, so the entry is its own.
  std::function<void()> forgetter(const std::string& key);

  asio::any_io_executor ex_;
  Dial dial_;
  const ViewerLimits limits_;
  const std::shared_ptr<LoopTable> table_;
  const std::size_t loop_;
  const std::shared_ptr<OutputMeter> meter_;
  std::unordered_map<std::string, Registered> byKey_;
  std::unordered_map<std::string, std::shared_ptr<OpeningGate>> opening_;
  bool sampling_ = false;
};

}  // namespace zc::session
