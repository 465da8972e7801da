// IP address literals in grants, and which of them are loopback addresses.
#pragma once

#include <optional>
#include <string_view>

#include <asio/ip/address.hpp>

namespace zc::dial {

// The address `text` spells: IPv4 in dotted decimal with four fields and no leading zeros, or
// IPv6 without a zone; nullopt for anything else.
std::optional<asio::ip::address> parseIpLiteral(std::string_view text);

// 127/8, the same IPv4-mapped, or ::1.
bool isLoopbackAddress(const asio::ip::address& address);

}  // namespace zc::dial
