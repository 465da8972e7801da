// A read-ahead buffer over a Connection. The handshake response and the frame headers come in
// small pieces; reading them through one buffer costs no system call per piece, and whatever
// was read beyond the current piece waits here for the next one.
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

  // Fills `buf` completely, with the contract of net::readExactly.
  asio::awaitable<IoResult> readExactly(asio::mutable_buffer buf);

  // Reads up to and including the next line feed. A line that grows past `maxBytes` fails
  // with IoErrc::line_too_long as soon as that is known, without reading the rest of it; a read
  // failure passes as readExactly gives it (IoErrc::truncated inside a line).
  asio::awaitable<Result<std::string>> readLine(std::size_t maxBytes);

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
