// The broker: accepts admin-site connections on the first event loop, reads each one's
// admission line there, and hands the connection to the loop of the console it names, whose
// service joins it. A console's loop is the least busy one when the console is first opened;
// the loop table keeps every later join of its key on that loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "internal/net/connection.h"
#include "internal/net/event_loops.h"
#include "internal/net/listener.h"
#include "internal/net/released_socket.h"
#include "internal/net/stop_context.h"
#include "internal/session/admit.h"
#include "internal/session/held.h"
#include "internal/session/loops/loop_table.h"
#include "internal/session/service.h"
#include "internal/session/terminal/pacing.h"

namespace zc::session {

// How long an admin site has to send its whole admission line.
inline constexpr std::chrono::seconds kAdmitTimeout{2};

// The joins under way, from their hand-over until their console has them, on every loop; their
// lines cross with them to another image of the broker.
class Joins {
 public:
  // A join whose connection is on the loop of its console.
  void begin(std::uint64_t number, std::string line, net::ConnectionPtr conn);
  // A join whose socket is on its way to the loop of its console.
  void send(std::uint64_t number, std::string line, net::ReleasedSocket socket);
  // The socket sent for join `number`, once it has arrived; nothing if it was handed over.
  std::optional<net::ReleasedSocket> arrive(std::uint64_t number);
  // The connection adopted over the socket that arrived.
  void attach(std::uint64_t number, net::ConnectionPtr conn);
  void end(std::uint64_t number);
  // Every join of a terminal console, let go of with its whole line; the rest close with their
  // loops, and their number is added to `closed`.
  void hand(HeldBroker& held);

 private:
  struct Joining {
    std::string line;
    net::ConnectionPtr conn;
    std::optional<net::ReleasedSocket> socket;
  };
  std::mutex mu_;
  std::unordered_map<std::uint64_t, Joining> joining_;
};

class Broker : public std::enable_shared_from_this<Broker> {
 public:
  // A service for each of `loops`, which must outlive the broker; terminal consoles pace their
  // viewers within `limits`.
  Broker(net::EventLoops& loops, const Dial& dial, const ViewerLimits& limits = {});

  // Accepts until `ctx` ends (no error) or accepting fails while it is live (that error, which
  // the listener returns only once it cannot recover); runs on loop 0, with the listener. The
  // end of `ctx` ends each loop's own stop context as well. Without a context or a listener,
  // fails with std::errc::invalid_argument and starts nothing.
  asio::awaitable<std::error_code> serve(net::StopContextPtr ctx, net::ListenerPtr listener);
  // Reads the admission line within kAdmitTimeout and hands the connection over; closes it on
  // failure. `begun` is the part of the line an earlier image of the broker took: the whole
  // line, with its line feed, when it had read it.
  asio::awaitable<void> admit(net::StopContextPtr ctx, net::ConnectionPtr conn,
                              std::string begun = {});
  // Numbers `conn`, whose admission line `line` has been read, as a viewer and joins it on the
  // loop of the console it names, closing it if that fails. Runs on the loop `conn` belongs to;
  // elsewhere only the connection's descriptor arrives, with every byte the admin site sent
  // behind its line.
  asio::awaitable<void> handOver(const Admission& admission, net::ConnectionPtr conn,
                                 std::string line = {});

  // Consoles open and viewers joined on every loop. Only while no loop runs.
  Service::Census census() const;
  // Lets go of every console that can cross, with its viewers, and of every admission and join
  // under way, for another image of the broker. Only while no loop runs; what does not cross
  // closes with the loops.
  HeldBroker hand();
  // Takes over what an earlier image handed over, before the loops run: its consoles on the
  // loops the table gives their keys, their connections taken back by `reopen`, and its
  // admissions, read on, on loop 0 under `ctx`.
  void resume(const net::StopContextPtr& ctx, HeldBroker held, const Reopen& reopen);
  // The number of the last viewer, which a broker that takes over goes on from.
  std::uint64_t lastViewer() const { return lastViewer_.load(std::memory_order_relaxed); }
  void continueFrom(std::uint64_t lastViewer) {
    lastViewer_.store(lastViewer, std::memory_order_relaxed);
  }

  // Seen by tests, for what each loop's registry and the table hold once viewers have gone.
  const Service& service(std::size_t loop) const { return *loops_.at(loop).service; }
  const LoopTable& table() const { return *table_; }

 private:
  struct Loop {
    std::shared_ptr<Service> service;
    // Ends with the context `serve` was given; tasks on this loop watch this one.
    net::StopContextPtr stop;
  };

  net::EventLoops& eventLoops_;
  const std::shared_ptr<LoopTable> table_;
  std::vector<Loop> loops_;
  // Viewer numbers rise across every console of every loop and are never reused.
  std::atomic<std::uint64_t> lastViewer_{0};
  // A connection whose admission line is still being read, and the part of it taken so far.
  struct Admitting {
    net::ConnectionPtr conn;
    std::string line;
  };
  // The admissions under way, all on loop 0.
  std::unordered_map<const Admitting*, std::shared_ptr<Admitting>> admitting_;
  // The joins under way, on every loop.
  const std::shared_ptr<Joins> joins_;
};

}  // namespace zc::session
