// Whole-buffer reads and writes over any Connection, with the one contract every caller shares.
#pragma once

#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include "internal/net/connection.h"
#include "internal/net/io_error.h"

namespace zc::net {

// Fills `buf` completely. On failure `n` counts the bytes placed and `ec` is the stream's
// failure, except that end of stream after the first byte is IoErrc::truncated.
asio::awaitable<IoResult> readExactly(Connection& conn, asio::mutable_buffer buf);

// Writes all of `buf`, with as many writes as it takes. A write that moves nothing and reports
// nothing is IoErrc::short_write.
asio::awaitable<std::error_code> writeAll(Connection& conn, asio::const_buffer buf);

// What a whole-buffer read that stopped after `partial` bytes with `ec` reports.
std::error_code endOfRead(std::size_t partial, std::error_code ec);

}  // namespace zc::net
