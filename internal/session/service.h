// The session service: admits admin-site connections and joins each one, as a viewer, to the
// console its admission line names, opening at most one console connection per console key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "internal/base/error.h"
#include "internal/net/connection.h"
#include "internal/net/listener.h"
#include "internal/net/stop_context.h"
#include "internal/net/task.h"
#include "internal/session/attachment.h"
#include "internal/session/viewer.h"
#include "internal/session/viewer_input.h"

namespace zc::session {

// Turns a grant into an open console connection.
using Dial = std::function<asio::awaitable<Result<net::ConnectionPtr>>(net::StopContextPtr,
                                                                       std::string grant)>;

// How long an admin site has to send its whole admission line.
inline constexpr std::chrono::seconds kAdmitTimeout{2};

bool terminalKind(std::string_view kind);
// Kind, a zero byte, scope, a zero byte, name: different kinds never share a key, and a scope
// holding zero bytes is told apart by its length.
std::string resourceKey(std::string_view kind, std::string_view scope, std::string_view name);

// Everything runs on one event loop, so the service lock is a stretch of code without a
// suspension point: every change of `byKey_`, `next_`, an attachment's viewers or scrollback,
// and every fan-out, runs to its end without a co_await in the middle.
class Service;
using ServicePtr = std::shared_ptr<Service>;

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(asio::any_io_executor ex, Dial dial);

  // Accepts until the context ends (no error) or accepting fails while it is live (that error).
  asio::awaitable<std::error_code> serve(net::StopContextPtr ctx, net::ListenerPtr listener);
  // Joins `conn` to the console named; on error nothing of the viewer stays registered and
  // the caller closes the connection.
  asio::awaitable<std::error_code> join(net::StopContextPtr ctx, std::string scope,
                                        std::string kind, std::string name, std::string grant,
                                        net::ConnectionPtr conn);
  // Reads the admission line within kAdmitTimeout and joins; closes the connection on failure.
  asio::awaitable<void> admit(net::StopContextPtr ctx, net::ConnectionPtr conn);
  // Takes a viewer out of its console; the last viewer of a terminal console closes it.
  void detach(const std::string& key, std::uint64_t number);

  // The attachment registered under a key, if any.
  AttachmentPtr registered(const std::string& key) const;

 private:
  // Held while a console key is being opened; joins of the same key wait for its outcome.
  struct OpeningGate {
    explicit OpeningGate(const asio::any_io_executor& ex)
        : released(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer released;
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
      gate_->released.cancel();
    }

   private:
    Service& service_;
    const std::string key_;
    std::shared_ptr<OpeningGate> gate_;
  };

  asio::awaitable<std::error_code> joinTerminal(net::StopContextPtr ctx, std::string scope,
                                                std::string kind, std::string name,
                                                std::string grant, net::ConnectionPtr conn);
  asio::awaitable<std::error_code> joinFramebuffer(net::StopContextPtr ctx, std::string scope,
                                                   std::string kind, std::string name,
                                                   std::string grant, net::ConnectionPtr conn);
  // Waits out any other join that is opening `key`; then gives the attachment registered
  // under it, or null when the caller is to open the console itself (with a GateHold, taken
  // before its next suspension).
  asio::awaitable<AttachmentPtr> awaitOpening(const std::string& key);

  // Starts a member task. The task's own frame holds the service, so the service outlives
  // every task it started.
  template <class... Params, class... Args>
  void start(asio::awaitable<void> (Service::*task)(Params...), Args&&... args) {
    net::spawnTask(ex_, [](ServicePtr self, auto fn, Params... a) -> asio::awaitable<void> {
      co_await ((*self).*fn)(std::move(a)...);
    }(shared_from_this(), task, std::forward<Args>(args)...));
  }
  // Takes a viewer that fell too far behind out of its console and closes its connection.
  void cutOff(const std::string& key, std::uint64_t number, const ViewerPtr& viewer);

  std::uint64_t registerViewer(Attachment& att, ViewerPtr viewer);

  // Terminal consoles.
  asio::awaitable<void> readTerminal(std::string key, AttachmentPtr att);
  void deliverTerminal(const std::string& key, const AttachmentPtr& att, const Chunk& chunk);
  void dropTerminal(const std::string& key, const AttachmentPtr& att);
  asio::awaitable<void> pumpTerminal(std::string key, std::uint64_t number, ViewerPtr viewer,
                                     std::vector<std::byte> scrollback);
  // Writes one take of a viewer's queue out, `gathered` lending its room; `sinceTrip` counts
  // the bytes written since the pump last let the event loop run.
  asio::awaitable<std::error_code> sendBatch(net::Connection& conn, Viewer& viewer,
                                             const std::vector<Chunk>& batch,
                                             std::vector<asio::const_buffer>& gathered,
                                             std::size_t& sinceTrip);
  asio::awaitable<void> readTerminalInput(std::string key, std::uint64_t number, AttachmentPtr att,
                                          net::ConnectionPtr conn);
  // Writes the viewer's input to the console, oldest first, until none is left or a write fails.
  asio::awaitable<void> writeTerminalInput(AttachmentPtr att, std::shared_ptr<ViewerInput> input);

  // Framebuffer consoles.
  // Takes out a viewer that never received the ProtocolVersion; a console left without
  // viewers by that is closed and its key freed.
  void dropUnreachedViewer(const std::string& key, std::uint64_t number, const AttachmentPtr& att);
  // Takes a console out of the registry, unless a newer one holds its key, and closes it.
  void closeFramebuffer(const std::string& key, const AttachmentPtr& att);
  // Reads and drops whatever the server sends, until its end; then closes the console.
  asio::awaitable<void> watchFramebuffer(std::string key, AttachmentPtr att);
  // The server side of the handshake with one viewer, then its input drained; detaches it.
  asio::awaitable<void> readViewer(std::string key, std::uint64_t number, net::ConnectionPtr conn,
                                   std::shared_ptr<const std::vector<std::byte>> serverInit);

  asio::any_io_executor ex_;
  Dial dial_;
  std::uint64_t next_ = 0;
  std::unordered_map<std::string, AttachmentPtr> byKey_;
  std::unordered_map<std::string, std::shared_ptr<OpeningGate>> opening_;
};

}  // namespace zc::session
