#include "internal/net/unix.h"

#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <asio/this_coro.hpp>

#include "internal/net/open_guard.h"
#include "internal/net/stream_connection.h"

namespace zc::net {
namespace {

using asio::local::stream_protocol;

// Asio throws for a path that does not fit a socket address, and the kernel would cut a path
// at a zero byte and use another file than the one named: refuse both.
bool fitsSocketAddress(std::string_view path) {
  return !path.empty() && path.size() < sizeof(sockaddr_un::sun_path) &&
         path.find('\0') == std::string_view::npos;
}

// Removes the socket file at `path` when no process answers on it: one left by a run that
// ended without removing it. Anything else there stays, and binding to the path then fails.
void removeStaleSocket(const asio::any_io_executor& ex, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return;
  }
  // Without waiting: a listener whose queue is full answers "try again", and it is alive.
  stream_protocol::socket probe(ex);
  std::error_code ec;
  probe.open(stream_protocol(), ec);
  if (!ec) {
    probe.non_blocking(true, ec);
  }
  if (!ec) {
    probe.connect(stream_protocol::endpoint(path), ec);
  }
  if (ec == asio::error::connection_refused) {
    ::unlink(path.c_str());
  }
}

}  // namespace

asio::awaitable<Result<ConnectionPtr>> UnixListener::accept() {
  co_return co_await acceptSite(acceptor_);
}

std::error_code UnixListener::close() {
  std::error_code ec;
  acceptor_.close(ec);
  if (!removed_) {
    removed_ = true;
    struct stat st {};
    if (::lstat(file_.path.c_str(), &st) == 0 && st.st_dev == file_.device &&
        st.st_ino == file_.inode) {
      ::unlink(file_.path.c_str());
    }
  }
  return ec;
}

Result<std::shared_ptr<UnixListener>> listenUnix(const asio::any_io_executor& ex,
                                                 std::string_view path) {
  if (!path.starts_with('/') || !fitsSocketAddress(path)) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  const std::string file(path);
  removeStaleSocket(ex, file);
  stream_protocol::acceptor acceptor(ex);
  std::error_code ec;
  acceptor.open(stream_protocol(), ec);
  if (!ec) {
    acceptor.bind(stream_protocol::endpoint(file), ec);
  }
  if (ec) {
    return ec;
  }
  // The file's mode is set before the socket listens, so no connection is ever taken under
  // the mode the umask gave it.
  struct stat st {};
  if (::chmod(file.c_str(), 0660) != 0 || ::stat(file.c_str(), &st) != 0) {
    ec = std::error_code(errno, asio::error::get_system_category());
  }
  if (!ec) {
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    ::unlink(file.c_str());
    return ec;
  }
  return std::make_shared<UnixListener>(std::move(acceptor),
                                        UnixListener::File{file, st.st_dev, st.st_ino});
}

asio::awaitable<Result<ConnectionPtr>> connectUnix(StopContextPtr ctx, std::string_view path,
                                                   std::chrono::steady_clock::duration limit) {
  if (!fitsSocketAddress(path)) {
    co_return std::make_error_code(std::errc::invalid_argument);
  }
  const auto ex = co_await asio::this_coro::executor;
  stream_protocol::socket socket(ex);
  if (ctx && ctx->ended()) {
    co_return asio::error::operation_aborted;
  }
  OpenGuard guard(ex, ctx, limit, [&socket] {
    std::error_code ignored;
    socket.close(ignored);
  });
  auto [ec] =
      co_await socket.async_connect(stream_protocol::endpoint(std::string(path)), use_nothrow);
  if (ec || !socket.is_open()) {
    co_return ec ? ec : asio::error::operation_aborted;
  }
  co_return makeConnection(std::move(socket));
}

}  // namespace zc::net
