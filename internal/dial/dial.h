// Opening the console a grant names.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "internal/base/error.h"
#include "internal/net/connection.h"
#include "internal/net/stop_context.h"

namespace zc::dial {

// No console takes longer than this to open; a silent peer fails the join instead.
inline constexpr std::chrono::seconds kOpenTimeout{10};

// The service's Dial function: every failure, whatever its cause, is "the console is not open".
asio::awaitable<Result<net::ConnectionPtr>> dialGrant(net::StopContextPtr ctx, std::string grant);

// The service's Reopen function: a console's socket `fd`, handed over by an earlier image of the
// broker, on the loop of `ex`, and behind an agent the frame stream it `carried`.
Result<net::ConnectionPtr> reopenConsole(const asio::any_io_executor& ex, int fd,
                                         std::string_view carried);

}  // namespace zc::dial
