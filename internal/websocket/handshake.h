// The client side of the WebSocket opening handshake, after which the connection is spoken to
// through a websocket::Stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

#include "internal/base/error.h"
#include "internal/net/buffered_reader.h"
#include "internal/net/connection.h"
#include "internal/net/stop_context.h"
#include "internal/websocket/error.h"

namespace zc::websocket {

// The handshake, from the request to the end of the response head, has this long.
inline constexpr std::chrono::seconds kUpgradeTimeout{10};
// Limits on the response head: lines after the status line (the blank line included), and
// bytes in one line (its line end included; the status line is held to it too).
inline constexpr int kMaxHeaderLines = 64;
inline constexpr std::size_t kMaxHeaderLineBytes = 8192;

// Performs the opening handshake on `raw` within kUpgradeTimeout, asking for `target` (a path)
// from `host` (the Host header: the authority as written, port included), and gives the
// websocket::Stream that now owns it. A failure is readUpgrade's, or the request write's own;
// `raw` then stays with the caller, open unless the end of `ctx` closed it.
asio::awaitable<Result<net::ConnectionPtr>> upgrade(net::StopContextPtr ctx, net::ConnectionPtr raw,
                                                    std::string_view host, std::string_view target);

// Reads the response head and checks it: "HTTP/1.1 101 ", then the last Sec-WebSocket-Accept
// header equal to `accept`, within the limits above. A broken rule is its Error; a line over
// kMaxHeaderLineBytes is net::IoErrc::line_too_long, and a failed read passes unchanged.
asio::awaitable<std::error_code> readUpgrade(net::BufferedReader& r, std::string_view accept);

// The Sec-WebSocket-Accept value that answers the key text `key`: Base64 of the SHA-1 of the
// key and the WebSocket GUID. Empty if the digest cannot be made.
std::string acceptValue(std::string_view key);

}  // namespace zc::websocket
