#include "internal/net/unix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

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

std::error_code lastError() {
  return {errno, std::system_category()};
}

// A folder that only root or this user may write: nobody else can put a file, a link or a
// socket of their own where the broker's are, or rename them away.
std::error_code checkFolder(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    return lastError();
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::make_error_code(std::errc::not_a_directory);
  }
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::make_error_code(std::errc::permission_denied);
  }
  return {};
}

// Whether `st` describes `file`.
bool same(const struct stat& st, const UnixListener::File& file) {
  return st.st_dev == file.device && st.st_ino == file.inode;
}

// Removes `file` if it is still the one that was made.
void removeIfSame(const UnixListener::File& file) {
  struct stat st {};
  if (file.inode != 0 && ::lstat(file.path.c_str(), &st) == 0 && same(st, file)) {
    ::unlink(file.path.c_str());
  }
}

// Takes the lock file beside the socket. A lock taken on a file that has since been removed
// (by the broker that held it, at its stop) locks nothing: look again.
Result<UnixListener::Lock> takeLock(const std::string& socketPath) {
  const std::string path = socketPath + ".lock";
  for (int tries = 0; tries < 8; ++tries) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      return lastError();
    }
    struct stat held {};
    struct stat there {};
    std::error_code ec;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ec = errno == EWOULDBLOCK ? std::make_error_code(std::errc::address_in_use) : lastError();
    } else if (::fstat(fd, &held) != 0) {
      ec = lastError();
    } else if (!S_ISREG(held.st_mode)) {
      ec = std::make_error_code(std::errc::file_exists);
    } else if (::lstat(path.c_str(), &there) == 0 && there.st_dev == held.st_dev &&
               there.st_ino == held.st_ino) {
      return UnixListener::Lock{{path, held.st_dev, held.st_ino}, fd};
    } else {
      ::close(fd);
      continue;
    }
    ::close(fd);
    return ec;
  }
  return std::make_error_code(std::errc::resource_unavailable_try_again);
}

// Clears the way for the socket, holding its lock: a socket file that no process answers on
// was left by a run that ended without removing it, and goes. Anything else there stays, and
// the listen fails.
std::error_code clearStaleSocket(const asio::any_io_executor& ex, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? std::error_code{} : lastError();
  }
  if (!S_ISSOCK(st.st_mode)) {
    return std::make_error_code(std::errc::file_exists);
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
  if (ec != asio::error::connection_refused) {
    return std::make_error_code(std::errc::address_in_use);
  }
  ::unlink(path.c_str());
  return {};
}

// Binds `acceptor` to `path` with the socket's mode set as the file is made: no connection is
// ever taken under another mode, and no chmod by path can be led elsewhere by a link.
std::error_code bindPrivately(stream_protocol::acceptor& acceptor, const std::string& path,
                              mode_t mode) {
  std::error_code ec;
  const mode_t was = ::umask(~mode & 0777);
  acceptor.bind(stream_protocol::endpoint(path), ec);
  ::umask(was);
  return ec;
}

// Whether `held` is a listening socket at `socket.path` and the lock on `lock.path`, each still
// the file at its path (else whoever put another there owns the path now); fills in which
// files they are.
std::error_code checkHeld(const HeldListener& held, UnixListener::File& socket,
                          UnixListener::File& lock) {
  if (held.socket < 0 || held.lock < 0) {
    return std::make_error_code(std::errc::bad_file_descriptor);
  }
  if (auto ec = checkListening(held.socket)) {
    return ec;
  }
  sockaddr_un bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(held.socket, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    return lastError();
  }
  if (bound.sun_family != AF_UNIX ||
      std::string_view(bound.sun_path, ::strnlen(bound.sun_path, sizeof bound.sun_path)) !=
          socket.path) {
    return std::make_error_code(std::errc::address_in_use);
  }
  // Taking a lock this process already holds only says so again.
  struct stat st {};
  if (::flock(held.lock, LOCK_EX | LOCK_NB) != 0 || ::fstat(held.lock, &st) != 0) {
    return lastError();
  }
  lock.device = st.st_dev;
  lock.inode = st.st_ino;
  if (::lstat(lock.path.c_str(), &st) != 0 || !same(st, lock) ||
      ::lstat(socket.path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return std::make_error_code(std::errc::address_in_use);
  }
  socket.device = st.st_dev;
  socket.inode = st.st_ino;
  return {};
}

}  // namespace

std::error_code UnixListener::stop() {
  const auto ec = AcceptorListener::stop();
  if (lock_.fd >= 0) {
    removeIfSame(socket_);
    removeIfSame(lock_.file);
    ::close(std::exchange(lock_.fd, -1));
  }
  return ec;
}

HeldListener UnixListener::letGo() {
  auto held = AcceptorListener::letGo();
  held.lock = std::exchange(lock_.fd, -1);
  return held;
}

Result<std::shared_ptr<UnixListener>> listenUnix(const asio::any_io_executor& ex,
                                                 std::string_view path, mode_t mode) {
  if (!path.starts_with('/') || !fitsSocketAddress(path)) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  const std::string file(path);
  if (auto ec = checkFolder(file)) {
    return ec;
  }
  auto lock = takeLock(file);
  if (!lock) {
    return lock.error();
  }
  stream_protocol::acceptor acceptor(ex);
  UnixListener::File socket{file};
  std::error_code ec = clearStaleSocket(ex, file);
  if (!ec) {
    acceptor.open(stream_protocol(), ec);
  }
  if (!ec) {
    ec = bindPrivately(acceptor, file, mode);
  }
  struct stat st {};
  if (!ec) {
    ec = ::lstat(file.c_str(), &st) == 0 ? std::error_code{} : lastError();
  }
  if (!ec) {
    socket.device = st.st_dev;
    socket.inode = st.st_ino;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  // The listener owns the lock from here, and its close removes what was made.
  auto listener = std::make_shared<UnixListener>(std::move(acceptor), socket, lock.value());
  if (ec) {
    listener->close();
    return ec;
  }
  return listener;
}

Result<std::shared_ptr<UnixListener>> adoptUnix(const asio::any_io_executor& ex, HeldListener held,
                                                std::string_view path) {
  const std::string file(path);
  UnixListener::File socket{file};
  UnixListener::Lock lock{{file + ".lock"}, held.lock};
  std::error_code ec = fitsSocketAddress(path) ? checkHeld(held, socket, lock.file)
                                               : std::make_error_code(std::errc::invalid_argument);
  stream_protocol::acceptor acceptor(ex);
  if (!ec) {
    acceptor.assign(stream_protocol(), held.socket, ec);
  }
  if (ec) {
    // Removes no file: none is known to be this listener's.
    for (const int fd : {held.socket, held.lock}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    return ec;
  }
  return std::make_shared<UnixListener>(std::move(acceptor), socket, lock);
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
