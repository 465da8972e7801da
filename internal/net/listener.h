// What the broker accepts admin-site connections from, and how each is taken.
#pragma once

#include <cerrno>
#include <memory>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include "internal/base/error.h"
#include "internal/net/connection.h"
#include "internal/net/stream_connection.h"
#include "internal/net/use_nothrow.h"

namespace zc::net {

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection, or fails (always, once closed).
  virtual asio::awaitable<Result<ConnectionPtr>> accept() = 0;
  // Makes a waiting accept and every later one fail; closing twice is harmless.
  virtual std::error_code close() = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

// Whether a failed accept says only that the process is short of something that comes free
// again (descriptors, buffers) or that one connection went before it was taken: then the
// listener still works, and accepting again a little later succeeds.
inline bool acceptMayRecover(std::error_code ec) {
  // Asio reports system errors in a category of its own, which matches no std::errc.
  if (ec.category() != asio::error::get_system_category() &&
      ec.category() != std::system_category() && ec.category() != std::generic_category()) {
    return false;
  }
  switch (ec.value()) {
  case EMFILE:
  case ENFILE:
  case ENOBUFS:
  case ENOMEM:
  case ECONNABORTED:
    return true;
  default:
    return false;
  }
}

// How much of an admin-site connection's output the system may hold beyond the broker's queue.
inline constexpr int kSiteSendBufferBytes = 256 << 10;

// The next admin-site connection from `acceptor`, TCP or Unix.
template <class Acceptor> asio::awaitable<Result<ConnectionPtr>> acceptSite(Acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
  if (ec) {
    co_return ec;
  }
  // A fixed room, whichever the socket: a TCP send buffer that the system grows to megabytes
  // would hold that much of a viewer's output out of the pacing rule's sight, and a Unix socket
  // may start far smaller. Progress is judged by what the viewer took, whatever the room.
  std::error_code ignored;
  socket.set_option(asio::socket_base::send_buffer_size(kSiteSendBufferBytes), ignored);
  co_return makeConnection(std::move(socket));
}

}  // namespace zc::net
