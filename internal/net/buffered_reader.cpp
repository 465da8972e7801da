/*
 * Gathers a line over as many fills as it spans: readLine takes bytes up to the feed and calls
 * fill only when none are left, so fill may overwrite the buffer from its start.
 */
#include "internal/net/buffered_reader.h"

#include <algorithm>
#include <utility>

#include <asio/error.hpp>

#include "internal/net/io.h"

namespace zc::net {

BufferedReader::BufferedReader(net::ConnectionPtr conn)
    : conn_(std::move(conn)), buf_(kBufferBytes) {}

asio::awaitable<Result<std::string>> BufferedReader::readLine(std::size_t maxBytes) {
  std::string line;
  for (;;) {
    const auto* first = buf_.data() + begin_;
    const auto* last = buf_.data() + end_;
    const auto* lf = std::find(first, last, std::byte{'\n'});
    const auto take = static_cast<std::size_t>(lf - first) + (lf != last ? 1 : 0);
    // The feed counts towards the limit: with maxBytes 5, "abcd\n" passes and "abcde\n" fails.
    if (line.size() + take > maxBytes) {
      co_return IoErrc::line_too_long;
    }
    line.append(reinterpret_cast<const char*>(first), take);
    begin_ += take;
    if (lf != last) {
      co_return line;
    }
    if (err_) {
      co_return endOfRead(line.size(), err_);
    }
    co_await fill();
  }
}

asio::awaitable<void> BufferedReader::fill() {
  begin_ = end_ = 0;
  auto [n, ec] = co_await conn_->read(asio::buffer(buf_));
  end_ = n;
  err_ = ec;
}

std::vector<std::byte> BufferedReader::rest() && {
  // The unused tail goes first, while end_ still counts from the buffer's start.
  buf_.resize(end_);
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(begin_));
  return std::move(buf_);
}

}  // namespace zc::net
