// Unix-domain stream sockets: the dial that local consoles are reached through, and the
// admin-site listener that only its user and group may connect to.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "internal/base/error.h"
#include "internal/net/connection.h"
#include "internal/net/listener.h"
#include "internal/net/stop_context.h"

namespace zc::net {

class UnixListener final : public AcceptorListener<asio::local::stream_protocol::acceptor> {
 public:
  // A file this listener made, known by its device and inode, so that it is removed only while
  // it is still this listener's.
  struct File {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
  };
  // The lock beside the socket, held for the listener's life: whoever holds it owns the path.
  struct Lock {
    File file;
    int fd = -1;
  };

  UnixListener(asio::local::stream_protocol::acceptor acceptor, File socket, Lock lock)
      : AcceptorListener(std::move(acceptor)), socket_(std::move(socket)), lock_(std::move(lock)) {}
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;
  ~UnixListener() override { close(); }

  const std::string& path() const { return socket_.path; }

 private:
  // Also removes the socket file and then its lock file, each unless another file has taken its
  // place by then, and lets the lock go.
  std::error_code stop() override;
  // Keeps the files and the lock, whose descriptor goes with the socket's.
  HeldListener letGo() override;

  const File socket_;
  Lock lock_;
};

// Listens on a Unix-domain stream socket at the absolute `path`, made with `mode` (by default
// 0660: the broker's user and group may connect, and no one else). Its folder must be
// one that only root or this user may write, so that nobody else can put a file, a link or a
// socket of their own in its place. The lock file `path.lock` beside it is taken first and held
// for the listener's life; a path whose lock is held is another broker's, and the listen fails.
// Holding the lock, a socket file there that nothing answers on is left from an earlier run and
// replaced; one that answers, or a file of another kind, is left alone and the listen fails.
Result<std::shared_ptr<UnixListener>> listenUnix(const asio::any_io_executor& ex,
                                                 std::string_view path, mode_t mode = 0660);

// Takes over a listening socket and its lock that an earlier image of the broker made for
// `path`: `held.socket` must be a Unix stream socket listening at `path`, and `held.lock` a lock
// on the lock file beside it. Owns both descriptors from here, whether it succeeds or not.
Result<std::shared_ptr<UnixListener>> adoptUnix(const asio::any_io_executor& ex, HeldListener held,
                                                std::string_view path);

// Connects to the socket at `path`. Only `limit` and the end of `ctx` cut the attempt short.
asio::awaitable<Result<ConnectionPtr>> connectUnix(StopContextPtr ctx, std::string_view path,
                                                   std::chrono::steady_clock::duration limit);

}  // namespace zc::net
