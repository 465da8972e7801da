// A socket between two event loops: its descriptor, let go by a connection on one loop, to be
// adopted by a connection on another. Only the descriptor moves, so whatever the peer sent that
// no one read stays in the socket for the new owner.
#pragma once

#include <asio/any_io_executor.hpp>

#include "internal/base/error.h"
#include "internal/net/connection.h"

namespace zc::net {

class ReleasedSocket {
 public:
  enum class Family { ipv4, ipv6, local };

  ReleasedSocket(int fd, Family family) : fd_(fd), family_(family) {}
  ReleasedSocket(ReleasedSocket&& other) noexcept;
  ReleasedSocket& operator=(ReleasedSocket&& other) noexcept;
  ReleasedSocket(const ReleasedSocket&) = delete;
  ReleasedSocket& operator=(const ReleasedSocket&) = delete;
  // A socket no loop adopted is closed.
  ~ReleasedSocket();

  // A connection over the socket, on the loop of `ex`, which must be the running one.
  Result<ConnectionPtr> adopt(const asio::any_io_executor& ex) &&;

 private:
  void close();

  int fd_;
  Family family_;
};

}  // namespace zc::net
