// Opening the console a grant names.
#pragma once

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>

#include "internal/base/error.h"
#include "internal/net/connection.h"
#include "internal/net/stop_context.h"

namespace zc::dial {

// No console takes longer than this to open; a silent peer fails the join instead.
inline constexpr std::chrono::seconds kOpenTimeout{10};

// The service's Dial function: every failure, whatever its cause, is "the console is not open".
asio::awaitable<Result<net::ConnectionPtr>> dialGrant(net::StopContextPtr ctx, std::string grant);

}  // namespace zc::dial
