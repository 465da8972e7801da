// A socket between two event loops: its descriptor, let go by a connection on one loop, to be
// adopted by a connection on another. Only the descriptor moves, so whatever the peer sent that
// no one read stays in the socket for the new owner.
#pragma once

#include <utility>

#include <asio/any_io_executor.hpp>

#include "internal/base/error.h"
#include "internal/net/connection.h"

namespace zc::net {

class ReleasedSocket {
 public:
  // Owns `fd`, a stream socket that its connection let go of.
  explicit ReleasedSocket(int fd) : fd_(fd) {}
  ReleasedSocket(ReleasedSocket&& other) noexcept;
  ReleasedSocket& operator=(ReleasedSocket&& other) noexcept;
  ReleasedSocket(const ReleasedSocket&) = delete;
  ReleasedSocket& operator=(const ReleasedSocket&) = delete;
  // A socket no loop adopted is closed.
  ~ReleasedSocket();

  // A connection over the socket, on the loop of `ex`, which must be the running one: TCP over
  // IPv4 or IPv6, or Unix, as the socket's own address says.
  Result<ConnectionPtr> adopt(const asio::any_io_executor& ex) &&;
  // The descriptor, still owned.
  int fd() const { return fd_; }
  // Gives the descriptor to the caller, open.
  int take() && { return std::exchange(fd_, -1); }

 private:
  void close();

  int fd_;
};

}  // namespace zc::net
