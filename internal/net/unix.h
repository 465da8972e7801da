// Unix-domain stream sockets: the dial that local consoles are reached through.
#pragma once

#include <chrono>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "internal/base/error.h"
#include "internal/net/connection.h"
#include "internal/net/stop_context.h"

namespace zc::net {

// Connects to the socket at `path`. Only `limit` and the end of `ctx` cut the attempt short.
asio::awaitable<Result<ConnectionPtr>> connectUnix(StopContextPtr ctx, std::string_view path,
                                                   std::chrono::steady_clock::duration limit);

}  // namespace zc::net
