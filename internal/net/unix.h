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

class UnixListener final : public Listener {
 public:
  // The socket file that `acceptor` is bound to: its path, and its device and inode.
  struct File {
    std::string path;
    dev_t device;
    ino_t inode;
  };

  UnixListener(asio::local::stream_protocol::acceptor acceptor, File file)
      : acceptor_(std::move(acceptor)), file_(std::move(file)) {}
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;
  ~UnixListener() override { close(); }

  asio::awaitable<Result<ConnectionPtr>> accept() override;
  // Also removes the socket file, unless another file has taken its place by then.
  std::error_code close() override;
  const std::string& path() const { return file_.path; }

 private:
  asio::local::stream_protocol::acceptor acceptor_;
  const File file_;
  bool removed_ = false;
};

// Listens on a Unix-domain stream socket at the absolute `path`, which the broker's user and
// group may connect to and no one else (mode 0660). A socket file there that nothing answers
// on is left from an earlier run and replaced; one that answers, or a file of another kind,
// is left alone and the listen fails.
Result<std::shared_ptr<UnixListener>> listenUnix(const asio::any_io_executor& ex,
                                                 std::string_view path);

// Connects to the socket at `path`. Only `limit` and the end of `ctx` cut the attempt short.
asio::awaitable<Result<ConnectionPtr>> connectUnix(StopContextPtr ctx, std::string_view path,
                                                   std::chrono::steady_clock::duration limit);

}  // namespace zc::net
