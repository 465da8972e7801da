#include "internal/dial/ip_literal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace zc::dial {

// inet_pton takes exactly the literal forms that count here: it refuses short dotted forms,
// leading zeros and zones, which the resolver would accept.
std::optional<asio::ip::address> parseIpLiteral(std::string_view text) {
  // inet_pton reads a C string: a NUL would hide what follows it.
  if (text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    return asio::ip::address_v4(ntohl(v4.s_addr));
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), v6.s6_addr, bytes.size());
    return asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

bool isLoopbackAddress(const asio::ip::address& address) {
  if (address.is_v4()) {
    return address.to_v4().is_loopback();
  }
  const auto v6 = address.to_v6();
  return v6.is_loopback() || (v6.is_v4_mapped() && v6.to_bytes()[12] == 127);
}

}  // namespace zc::dial
