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

  // Returns the bytes of one data frame at most, after any control frames before it.
  asio::awaitable<net::IoResult> read(asio::mutable_buffer buf) override;
  // What is left of the data frame read last, without waiting.
  net::IoResult tryRead(asio::mutable_buffer buf) override;
  // Reads frames, answering pings on the way, until a data frame's payload is here or reading
  // has ended: an idle reader of the stream holds no buffer, whatever the connection under it.
  asio::awaitable<void> waitReadable() override;
  // Every buffer goes out cut into frames of at most kMaxFramePayload bytes. On a failure the
  // count covers the frames written before the failed one.
  asio::awaitable<net::IoResult> writeV(std::span<const asio::const_buffer> bufs) override;
  // Sends no close frame: the agent sees the connection end.
  std::error_code close() override;
  void setReadDeadline(net::Deadline t) override;
  void setWriteDeadline(net::Deadline t) override;

 private:
  // Reads one frame and acts on it: a data frame's payload becomes pending, a ping is answered,
  // a close frame or a failure ends reading.
  asio::awaitable<void> takeFrame();
  // Copies what fits of the pending payload into `buf`, and lets go of it once it is all read.
  std::size_t takePending(asio::mutable_buffer buf);
  // Writes one masked frame under writeMu_, so that frames of different writers, and the pongs
  // of the reader, never interleave on the connection.
  asio::awaitable<std::error_code> writeFrame(Opcode opcode, asio::const_buffer payload);

  net::ConnectionPtr conn_;
  net::BufferedReader r_;
  net::AsyncMutex writeMu_;         // always the innermost lock
  std::vector<std::byte> pending_;  // empty once read
  std::size_t pendingAt_ = 0;       // pending_ before this has been read
  std::error_code readErr_;
};

}  // namespace zc::websocket
