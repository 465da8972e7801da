// TCP: the listener that admin-site connections arrive on.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "internal/net/listener.h"
#include "internal/net/stop_context.h"

namespace zc::net {

class TcpListener final : public AcceptorListener<asio::ip::tcp::acceptor> {
 public:
  explicit TcpListener(asio::ip::tcp::acceptor acceptor) : AcceptorListener(std::move(acceptor)) {}
  asio::ip::tcp::endpoint endpoint() const;
};

// Listens on "host:port" ("[v6]:port" for IPv6; an empty host means every address); the port
// is a number from 0 to 65535 or a service name. A host name is looked up once, here, and the
// first address found is used, IPv4 first.
Result<std::shared_ptr<TcpListener>> listenTcp(const asio::any_io_executor& ex,
                                               std::string_view address);

// Takes over `fd`, a listening socket that an earlier image of the broker made for `address`:
// it must be a TCP socket listening there (on any port, where `address` asks for port 0).
// Owns `fd` from here, whether it succeeds or not.
Result<std::shared_ptr<TcpListener>> adoptTcp(const asio::any_io_executor& ex, int fd,
                                              std::string_view address);

}  // namespace zc::net
