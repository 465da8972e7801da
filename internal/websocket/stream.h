// A console behind an agent: after the opening handshake the agent speaks WebSocket frames, and
// a websocket::Stream turns them back into a plain byte stream, so the broker treats it like any
// console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include "internal/base/error.h"
#include "internal/net/async_mutex.h"
#include "internal/net/buffered_reader.h"
#include "internal/net/connection.h"
#include "internal/websocket/frame.h"

namespace zc::websocket {

// Reads deliver the payloads of binary and continuation frames in order; pings are answered,
// pongs skipped, a close frame is the end of the stream, anything else Error::bad_opcode. The
// first read failure is kept and given to every later read. Writes go out as masked binary
// frames. One task reads; any task may write.
class Stream final : public net::Connection {
 public:
  // Takes over `conn` and the reader that read the handshake response from it, with whatever
  // frame bytes that reader already holds.
  Stream(const asio::any_io_executor& ex, net::ConnectionPtr conn, net::BufferedReader r);

  asio::awaitable<net::IoResult> read(asio::mutable_buffer buf) override;
  // Every buffer goes out cut into frames of at most kMaxFramePayload bytes. On a failure the
  // count covers the frames written before the failed one.
  asio::awaitable<net::IoResult> writeV(std::span<const asio::const_buffer> bufs) override;
  // Sends no close frame: the agent sees the connection end.
  std::error_code close() override;
  void setReadDeadline(net::Deadline t) override;
  void setWriteDeadline(net::Deadline t) override;

 private:
  // Writes one masked frame under writeMu_, so that frames of different writers, and the pongs
  // of the reader, never interleave on the connection.
  asio::awaitable<std::error_code> writeFrame(Opcode opcode, asio::const_buffer payload);

  net::ConnectionPtr conn_;
  net::BufferedReader r_;
  net::AsyncMutex writeMu_;  // always the innermost lock
  std::vector<std::byte> pending_;
  std::size_t pendingAt_ = 0;  // pending_ before this has been read
  std::error_code readErr_;
};

}  // namespace zc::websocket
