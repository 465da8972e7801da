// A peer that has said all it will: reads hand out its pieces, one piece at most per read,
// then the end of the stream. Writes are kept for the target to check.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <asio/error.hpp>

#include "internal/net/connection.h"

namespace zc::fuzz {

class ScriptConnection final : public net::Connection {
 public:
  explicit ScriptConnection(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}

  asio::awaitable<net::IoResult> read(asio::mutable_buffer buf) override {
    if (closed_) {
      co_return net::IoResult{0, asio::error::bad_descriptor};
    }
    if (next_ == pieces_.size()) {
      co_return net::IoResult{0, asio::error::eof};
    }
    const auto& piece = pieces_[next_];
    const std::size_t n = std::min(buf.size(), piece.size() - at_);
    std::memcpy(buf.data(), piece.data() + at_, n);
    at_ += n;
    if (at_ == piece.size()) {
      ++next_;
      at_ = 0;
    }
    co_return net::IoResult{n, {}};
  }
  asio::awaitable<net::IoResult> writeV(std::span<const asio::const_buffer> bufs) override {
    if (closed_) {
      co_return net::IoResult{0, asio::error::bad_descriptor};
    }
    std::size_t n = 0;
    for (const auto& buf : bufs) {
      written_.append(static_cast<const char*>(buf.data()), buf.size());
      n += buf.size();
    }
    co_return net::IoResult{n, {}};
  }
  std::error_code close() override {
    closed_ = true;
    return {};
  }
  void setReadDeadline(net::Deadline) override {}
  void setWriteDeadline(net::Deadline) override {}

  const std::string& written() const { return written_; }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  std::size_t at_ = 0;
  std::string written_;
  bool closed_ = false;
};

}  // namespace zc::fuzz
