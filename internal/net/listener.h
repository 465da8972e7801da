// What the broker accepts admin-site connections from, and how each is taken.
#pragma once

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include "internal/base/error.h"
#include "internal/net/connection.h"
#include "internal/net/signal.h"
#include "internal/net/stream_connection.h"
#include "internal/net/use_nothrow.h"

namespace zc::net {

// How long accepting rests after a failure that may recover (acceptMayRecover); each further
// one in a row doubles the rest, up to the longest.
inline constexpr std::chrono::milliseconds kAcceptRestFirst{5};
inline constexpr std::chrono::milliseconds kAcceptRestLongest{1000};

// A listener's descriptors, let go of open so that they cross an exec: its socket, with the
// connections waiting in its queue, and for a Unix socket the lock it holds on its path.
struct HeldListener {
  int socket = -1;
  int lock = -1;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection. A failure that may recover (out of descriptors or buffers)
  // only rests accepting for a while, and then it tries again; any other failure is returned,
  // and so is every one once closed. One accept at a time.
  asio::awaitable<Result<ConnectionPtr>> accept();
  // Makes a waiting accept, or its rest, and every later one fail; closing twice is harmless.
  std::error_code close();
  // Closes the listener but lets go of its descriptors instead of closing them, and leaves its
  // files where they are. Nothing once closed.
  HeldListener release();

 protected:
  // One try at taking the next connection.
  virtual asio::awaitable<Result<ConnectionPtr>> acceptOnce() = 0;
  // Makes a waiting acceptOnce and every later one fail, and lets go of what the listener holds.
  virtual std::error_code stop() = 0;
  // As stop, but gives its descriptors to the caller; one that has none stops.
  virtual HeldListener letGo() {
    stop();
    return {};
  }

 private:
  // Makes a waiting accept's rest, and every later accept, end.
  void endAccepting();

  bool closed_ = false;
  // Made at the first rest, on the loop that accepts; closing cuts a rest short.
  std::optional<Signal> rest_;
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

// Whether `fd` is a stream socket that listens, as one handed over by an earlier image must be.
std::error_code checkListening(int fd);

// How much of an admin-site connection's output the system may hold beyond the broker's queue.
inline constexpr int kSiteSendBufferBytes = 256 << 10;

// A listener on an Asio acceptor, TCP or Unix.
template <class Acceptor> class AcceptorListener : public Listener {
 protected:
  explicit AcceptorListener(Acceptor acceptor) : acceptor_(std::move(acceptor)) {}

  asio::awaitable<Result<ConnectionPtr>> acceptOnce() override {
    // Taken only once it is there, never inside the wait: a connection is either in the queue
    // or in the broker's hands, so that loops stopped between two steps (for an upgrade) lose
    // none.
    std::error_code ec;
    acceptor_.non_blocking(true, ec);
    auto socket = acceptor_.accept(ec);
    while (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [waited] = co_await acceptor_.async_wait(asio::socket_base::wait_read, use_nothrow);
      if (waited) {
        co_return waited;
      }
      socket = acceptor_.accept(ec);
    }
    if (ec) {
      co_return ec;
    }
    // A fixed room, whichever the socket: a TCP send buffer that the system grows to megabytes
    // would hold that much of a viewer's output out of the pacing rule's sight, and a Unix
    // socket may start far smaller. Progress is judged by what the viewer took, whatever the
    // room.
    std::error_code ignored;
    socket.set_option(asio::socket_base::send_buffer_size(kSiteSendBufferBytes), ignored);
    co_return makeConnection(std::move(socket));
  }

  std::error_code stop() override {
    std::error_code ec;
    acceptor_.close(ec);
    return ec;
  }

  HeldListener letGo() override {
    std::error_code ignored;
    return {acceptor_.release(ignored), -1};
  }

  Acceptor acceptor_;
};

}  // namespace zc::net
