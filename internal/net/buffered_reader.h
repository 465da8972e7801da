// A read-ahead buffer over a Connection, for lines: an HTTP response head, a control line.
// Reading them through one buffer costs no system call per byte; whatever was read beyond the
// last line is kept for whoever reads the connection next.
#pragma once

#include <cstddef>
#include <string>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include "internal/base/error.h"
#include "internal/net/connection.h"

namespace zc::net {

class BufferedReader {
 public:
  explicit BufferedReader(net::ConnectionPtr conn);

  // Reads up to and including the next line feed. A line that grows past `maxBytes` fails
  // with IoErrc::line_too_long as soon as that is known, without reading the rest of it; a read
  // failure passes as net::readExactly gives it (IoErrc::truncated inside a line).
  asio::awaitable<Result<std::string>> readLine(std::size_t maxBytes);

  // What was read and not yet taken, for whoever reads the connection next.
  std::vector<std::byte> rest() &&;

 private:
  static constexpr std::size_t kBufferBytes = 4096;

  // Reads once into the empty buffer. A failure is kept, and given once the buffer is used up.
  asio::awaitable<void> fill();

  net::ConnectionPtr conn_;
  std::vector<std::byte> buf_;
  std::size_t begin_ = 0;  // buf_[begin_, end_) holds what no read has taken yet
  std::size_t end_ = 0;
  std::error_code err_;
};

}  // namespace zc::net
