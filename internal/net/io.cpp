/*
 * Repeats single reads or writes, moving the buffer past each part, until it is used up.
 */
#include "internal/net/io.h"

#include "internal/base/error.h"

namespace zc::net {

std::error_code endOfRead(std::size_t partial, std::error_code ec) {
  return partial > 0 && ec == asio::error::eof ? make_error_code(IoErrc::truncated) : ec;
}

asio::awaitable<IoResult> readExactly(Connection& conn, asio::mutable_buffer buf) {
  std::size_t got = 0;
  while (buf.size() > 0) {
    auto [n, ec] = co_await conn.read(buf);
    buf += n;
    got += n;
    // An error that comes with the last needed byte is dropped; after 4 of 8 bytes, eof becomes
    // truncated.
    if (ec && buf.size() > 0) {
      co_return IoResult{got, endOfRead(got, ec)};
    }
  }
  co_return IoResult{got, {}};
}

asio::awaitable<std::error_code> writeAll(Connection& conn, asio::const_buffer buf) {
  while (buf.size() > 0) {
    auto [n, ec] = co_await conn.write(buf);
    // The caller learns the error but not how much was written.
    if (ec) {
      co_return ec;
    }
    if (n == 0) {
      co_return IoErrc::short_write;
    }
    buf += n;
  }
  co_return std::error_code{};
}

}  // namespace zc::net
