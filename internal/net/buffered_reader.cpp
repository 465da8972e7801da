#include "internal/net/buffered_reader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <asio/error.hpp>

#include "internal/net/io.h"

namespace zc::net {

BufferedReader::BufferedReader(net::ConnectionPtr conn)
    : conn_(std::move(conn)), buf_(kBufferBytes) {}

asio::awaitable<IoResult> BufferedReader::readExactly(asio::mutable_buffer buf) {
  auto* out = static_cast<std::byte*>(buf.data());
  const std::size_t want = buf.size();
  std::size_t got = 0;
  while (got < want) {
    if (begin_ < end_) {
      const std::size_t n = std::min(end_ - begin_, want - got);
      std::memcpy(out + got, buf_.data() + begin_, n);
      begin_ += n;
      got += n;
    } else if (err_) {
      co_return IoResult{got, endOfRead(got, err_)};
    } else if (want - got >= buf_.size()) {
      // A large payload goes straight to its destination instead of through the buffer.
      auto [n, ec] = co_await conn_->read(asio::buffer(out + got, want - got));
      got += n;
      err_ = ec;
    } else {
      co_await fill();
    }
  }
  co_return IoResult{got, {}};
}

asio::awaitable<Result<std::string>> BufferedReader::readLine(std::size_t maxBytes) {
  std::string line;
  for (;;) {
    const auto* first = buf_.data() + begin_;
    const auto* last = buf_.data() + end_;
    const auto* lf = std::find(first, last, std::byte{'\n'});
    const auto take = static_cast<std::size_t>(lf - first) + (lf != last ? 1 : 0);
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

}  // namespace zc::net
