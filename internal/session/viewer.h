// A viewer: one admitted admin-site connection joined to a console, and, for a terminal
// viewer, its output queue.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>

#include "internal/net/connection.h"
#include "internal/session/chunk.h"

namespace zc::session {

// Past this many queued bytes (64 scrollbacks) a viewer has fallen too far behind.
inline constexpr std::size_t kViewerQueueLimit = std::size_t{4} << 20;

// Everything runs on one event loop, so "the viewer's lock" is a stretch of code without a
// suspension point: enqueue, close and take's inspection never co_await while they touch
// `pending_` and `closed_`.
class Viewer {
 public:
  // A terminal viewer has an output queue; a framebuffer viewer has none.
  Viewer(net::ConnectionPtr conn, bool term, const asio::any_io_executor& ex);

  const net::ConnectionPtr& conn() const { return conn_; }
  bool term() const { return term_; }

  // Appends a shared chunk and wakes the pump; never waits. Returns false when the queue has
  // grown past kViewerQueueLimit: the caller must cut the viewer off.
  bool enqueue(const Chunk& chunk);
  // Ends the queue; what is pending is still handed out. A second close does nothing.
  void close();
  // Ends the queue and drops what is pending: for a viewer that has been cut off.
  void drop();
  // Everything pending, oldest first; waits while the queue is open and empty. An empty
  // result means the queue has ended. Only the viewer's output pump calls it.
  asio::awaitable<std::vector<Chunk>> take();

 private:
  using WakeSignal = asio::experimental::channel<void(std::error_code, bool)>;

  void raise();

  net::ConnectionPtr conn_;
  bool term_;
  std::vector<Chunk> pending_;
  std::size_t pendingBytes_ = 0;
  bool closed_ = false;
  // One slot: a wake-up raised while one is pending is dropped, and none is ever needed then.
  std::optional<WakeSignal> wake_;
};

using ViewerPtr = std::shared_ptr<Viewer>;

}  // namespace zc::session
