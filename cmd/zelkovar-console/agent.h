// Reaching a remote console agent: the TCP or TLS dial, then the client side of the WebSocket
// opening handshake, after which the connection is spoken to through a wsConn.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "cmd/zelkovar-console/buffered_reader.h"
#include "cmd/zelkovar-console/url.h"
#include "internal/net/connection.h"
#include "internal/net/error.h"
#include "internal/net/stop_context.h"

namespace zc::cmd {

// The handshake, from the request to the end of the response head, has this long.
inline constexpr std::chrono::seconds kUpgradeTimeout{10};
// Limits on the response head: lines after the status line (the blank line included), and
// bytes in one line (its line end included; the status line is held to it too).
inline constexpr int kMaxHeaderLines = 64;
inline constexpr std::size_t kMaxHeaderLineBytes = 8192;

// The port of an agent URL: its own, else 443 for "https" and 80 for "http"; nullopt when it
// is not a number from 1 to 65535.
std::optional<std::uint16_t> agentPort(const Url& url);

// Connects to the agent: TCP for "http", TLS 1.2 or later for "https", verified against the
// system's trusted roots and the URL's host name. Resolving, connecting and the TLS handshake
// have kOpenTimeout together, and the end of `ctx` cuts them short. An "http" agent is only
// ever reached at a loopback address. Nothing stays open on failure.
asio::awaitable<Result<net::ConnectionPtr>> dialAgent(net::StopContextPtr ctx, const Url& url);

// Performs the opening handshake on `raw` within kUpgradeTimeout and gives the wsConn that now
// owns it. On failure `raw` stays with the caller, open unless the end of `ctx` closed it.
asio::awaitable<Result<net::ConnectionPtr>> upgrade(net::StopContextPtr ctx, net::ConnectionPtr raw,
                                                    const Url& url);

// Reads the response head and checks it: "HTTP/1.1 101 ", then the last Sec-WebSocket-Accept
// header equal to `accept`, within the limits above. Any failure is Errc::console_not_open.
asio::awaitable<std::error_code> readUpgrade(BufferedReader& r, std::string_view accept);

// The Sec-WebSocket-Accept value that answers the key text `key`: Base64 of the SHA-1 of the
// key and the WebSocket GUID. Empty if the digest cannot be made.
std::string acceptValue(std::string_view key);

}  // namespace zc::cmd
