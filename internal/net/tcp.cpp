/*
 * Turns a "host:port" text into a listening TCP socket, either a new one or one handed over as a
 * descriptor. Both paths first split the text, check the port and resolve the host to a single
 * endpoint. A new socket is then opened, configured, bound and set to listen, while a handed-over
 * one is compared with that endpoint. Failures come back as error codes.
 */
#include "internal/net/tcp.h"

#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>

#include <unistd.h>

#include <asio/ip/v6_only.hpp>

#include "internal/net/stream_connection.h"

namespace zc::net {
namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// A port number from 0 to 65535 (digits, perhaps after "+"), in plain digits; or a service
// name, which must begin with a letter or digit. The resolver would read anything else that
// starts like a number, and reduce a number that does not fit modulo 65536.
std::optional<std::string> listenPort(std::string_view port) {
  // Leading zeros go too: "+080" is parsed as 80 and returned as "80", while "65536" is refused.
  const auto digits = port.starts_with('+') ? port.substr(1) : port;
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    unsigned long value = 0;
    const auto* end = digits.data() + digits.size();
    const auto [last, ec] = std::from_chars(digits.data(), end, value);
    if (ec != std::errc{} || last != end || value > 65535) {
      return std::nullopt;
    }
    return std::to_string(value);
  }
  // The cast matters because isalnum is undefined for negative values, which a plain char may
  // hold.
  if (port.empty() || !std::isalnum(static_cast<unsigned char>(port.front()))) {
    return std::nullopt;
  }
  return std::string(port);
}

// "host:port", with an IPv6 host in brackets; a bare IPv6 address is ambiguous and refused.
std::optional<HostPort> splitHostPort(std::string_view address) {
  // The last colon parts host from port, so "[::1]:80" gives "[::1]" and "80". A bare "::1" leaves
  // ":" as its host, which the check for stray colons below refuses.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  auto host = address.substr(0, colon);
  const auto port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) {
      return std::nullopt;
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string_view::npos) {
    return std::nullopt;
  }
  auto service = listenPort(port);
  if (!service) {
    return std::nullopt;
  }
  return HostPort{std::string(host), std::move(*service)};
}

std::optional<asio::ip::tcp::endpoint> resolveListen(const asio::any_io_executor& ex,
                                                     const HostPort& hp) {
  using asio::ip::tcp;
  tcp::resolver resolver(ex);
  std::error_code ec;
  const auto flags = tcp::resolver::passive;
  // Blocks the calling thread until the lookup is done. With an empty host, the passive flag
  // yields wildcard addresses rather than loopback.
  auto results = resolver.resolve(hp.host, hp.port, flags, ec);
  if (ec || results.empty()) {
    return std::nullopt;
  }
  // No host means every address: the IPv6 wildcard also takes IPv4 unless the host lacks v6.
  const bool wantV6 = hp.host.empty();
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v6() == wantV6) {
      return entry.endpoint();
    }
  }
  // No entry of the preferred family: a host with only IPv6 addresses still gets its first one.
  return results.begin()->endpoint();
}

// The address `address` names, or why it names none.
Result<asio::ip::tcp::endpoint> listenEndpoint(const asio::any_io_executor& ex,
                                               std::string_view address) {
  const auto hp = splitHostPort(address);
  if (!hp) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  const auto endpoint = resolveListen(ex, *hp);
  if (!endpoint) {
    return make_error_code(asio::error::host_not_found);
  }
  return *endpoint;
}

}  // namespace

asio::ip::tcp::endpoint TcpListener::endpoint() const {
  std::error_code ec;
  return acceptor_.local_endpoint(ec);
}

Result<std::shared_ptr<TcpListener>> listenTcp(const asio::any_io_executor& ex,
                                               std::string_view address) {
  const auto endpoint = listenEndpoint(ex, address);
  if (!endpoint) {
    return endpoint.error();
  }
  asio::ip::tcp::acceptor acceptor(ex);
  std::error_code ec;
  acceptor.open(endpoint.value().protocol(), ec);
  // Must come before bind, which fixes whether the socket takes IPv4 as well. Each later step runs
  // only if those before it succeeded, so the first error is the one returned.
  if (!ec && endpoint.value().address().is_v6()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  if (!ec) {
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) {
    acceptor.bind(endpoint.value(), ec);
  }
  if (!ec) {
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return ec;
  }
  return std::make_shared<TcpListener>(std::move(acceptor));
}

Result<std::shared_ptr<TcpListener>> adoptTcp(const asio::any_io_executor& ex, int fd,
                                              std::string_view address) {
  asio::ip::tcp::acceptor acceptor(ex);
  const auto wanted = listenEndpoint(ex, address);
  std::error_code ec = wanted ? checkListening(fd) : wanted.error();
  if (!ec) {
    acceptor.assign(wanted.value().protocol(), fd, ec);
  }
  // Until assign succeeds the acceptor does not own the descriptor, so it is closed by hand here.
  // Past this point the acceptor closes it on every return, and a second close could hit a reused
  // number.
  if (ec) {
    ::close(fd);
    return ec;
  }
  const auto got = acceptor.local_endpoint(ec);
  if (!ec && (got.address() != wanted.value().address() ||
              (wanted.value().port() != 0 && got.port() != wanted.value().port()))) {
    ec = make_error_code(asio::error::address_in_use);
  }
  if (ec) {
    return ec;
  }
  return std::make_shared<TcpListener>(std::move(acceptor));
}

}  // namespace zc::net
