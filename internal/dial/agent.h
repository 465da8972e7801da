// Reaching a remote console agent: the TCP or TLS dial that the WebSocket handshake then runs
// over.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>

#include "internal/base/error.h"
#include "internal/dial/url.h"
#include "internal/net/connection.h"
#include "internal/net/stop_context.h"

namespace zc::dial {

// The port of an agent URL: its own, else 443 for "https" and 80 for "http"; nullopt when it
// is not a number from 1 to 65535.
std::optional<std::uint16_t> agentPort(const Url& url);

// Connects to the agent: TCP for "http", TLS 1.2 or later for "https", verified against the
// system's trusted roots and the URL's host name. Resolving, connecting and the TLS handshake
// have kOpenTimeout together, and the end of `ctx` cuts them short. An "http" agent is only
// ever reached at a loopback address. Nothing stays open on failure.
asio::awaitable<Result<net::ConnectionPtr>> dialAgent(net::StopContextPtr ctx, const Url& url);

}  // namespace zc::dial
