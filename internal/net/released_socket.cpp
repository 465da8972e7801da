/*
 * Passes a stream socket's descriptor from owner to owner, so that one object at most is due to
 * close it. Moving from an object leaves -1 behind, and adopt wraps the descriptor in the
 * connection type that fits the socket's own address family.
 */
#include "internal/net/released_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/net/stream_connection.h"

namespace zc::net {

ReleasedSocket::ReleasedSocket(ReleasedSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

ReleasedSocket& ReleasedSocket::operator=(ReleasedSocket&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak if overwritten, so it is closed first. Without the
    // self check, a move onto itself would close its own.
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ReleasedSocket::~ReleasedSocket() {
  close();
}

void ReleasedSocket::close() {
  if (fd_ >= 0) {
    ::close(std::exchange(fd_, -1));
  }
}

namespace {

template <class Socket, class Protocol>
Result<ConnectionPtr> assign(const asio::any_io_executor& ex, Protocol protocol, int fd) {
  Socket socket(ex);
  std::error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    return ec;
  }
  return makeConnection(std::move(socket));
}

}  // namespace

Result<ConnectionPtr> ReleasedSocket::adopt(const asio::any_io_executor& ex) && {
  if (fd_ < 0) {
    return make_error_code(asio::error::bad_descriptor);
  }
  sockaddr_storage address{};
  socklen_t size = sizeof(address);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return std::error_code(errno, asio::error::get_system_category());
  }
  Result<ConnectionPtr> adopted = make_error_code(asio::error::address_family_not_supported);
  switch (address.ss_family) {
  case AF_INET:
    adopted = assign<asio::ip::tcp::socket>(ex, asio::ip::tcp::v4(), fd_);
    break;
  case AF_INET6:
    adopted = assign<asio::ip::tcp::socket>(ex, asio::ip::tcp::v6(), fd_);
    break;
  case AF_UNIX:
    adopted = assign<asio::local::stream_protocol::socket>(ex, asio::local::stream_protocol(), fd_);
    break;
  }
  // Only success gives the descriptor away. After a failure it stays here, and the destructor
  // closes it.
  if (adopted) {
    fd_ = -1;
  }
  return adopted;
}

}  // namespace zc::net
