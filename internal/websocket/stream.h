// A console behind an agent: after the opening handshake the agent speaks WebSocket frames, and
// a websocket::Stream turns them back into a plain byte stream, so the broker treats it like any
// console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include "internal/base/error.h"
#include "internal/net/connection.h"
#include "internal/net/signal.h"
#include "internal/websocket/frame.h"

namespace zc::websocket {

// Reads deliver the payloads of binary and continuation frames in order; pings are answered,
// pongs skipped, a close frame is the end of the stream, anything else Error::bad_opcode. The
// first read failure is kept and given to every later read. Writes go out as masked binary
// frames, queued whole and written by one writer. One task reads; any task may write.
//
// Over a plain socket the stream only ever reads and writes it when it is ready, and whatever
// it holds is in its members whenever it waits, so that it can be handed to another image of
// the broker with its socket (handOver, resume).
class Stream final : public net::Connection {
 public:
  // Takes over `conn`, with `readAhead`, the bytes read from it past the handshake response.
  Stream(const asio::any_io_executor& ex, net::ConnectionPtr conn,
         std::vector<std::byte> readAhead);
  // A stream an earlier image of the broker handed over as `carried`, over `conn`; fails when
  // `carried` is not what handOver gave.
  static Result<std::shared_ptr<Stream>> resume(const asio::any_io_executor& ex,
                                                net::ConnectionPtr conn, std::string_view carried);

  // Returns the bytes of one data frame at most, after any control frames before it.
  asio::awaitable<net::IoResult> read(asio::mutable_buffer buf) override;
  // What is left of the data frame read last, without waiting.
  net::IoResult tryRead(asio::mutable_buffer buf) override;
  // Reads frames, answering pings on the way, until a data frame's payload is here or reading
  // has ended: an idle reader of the stream holds no buffer, whatever the connection under it.
  asio::awaitable<void> waitReadable() override;
  // Queues every buffer, cut into frames of at most kMaxFramePayload bytes, and waits until
  // they have been written; on a failure the count covers the frames written before the
  // failed one.
  asio::awaitable<net::IoResult> writeV(std::span<const asio::const_buffer> bufs) override;
  // Queues every buffer as frames, unless the queue is full (asio::error::would_block) or
  // writing has failed.
  net::IoResult tryWriteV(std::span<const asio::const_buffer> bufs) override;
  // Completes once the queue has room again, or writing has failed.
  asio::awaitable<void> waitWritable() override;
  bool waitsForReadiness() const override { return true; }
  // Sends no close frame: the agent sees the connection end.
  std::error_code close() override;
  // The socket, where it can cross, and in `carried` the payload not yet read, the bytes read
  // ahead of the next frame and the frames not yet written whole.
  Result<net::ReleasedSocket> handOver(std::string& carried) override;
  void setReadDeadline(net::Deadline t) override;
  void setWriteDeadline(net::Deadline t) override;

 private:
  // Takes one frame from what has arrived, reading more while it is not all there, and acts on
  // it: a data frame's payload becomes pending, a ping is answered, a close frame or a failure
  // ends reading.
  asio::awaitable<void> takeFrame();
  // Copies what fits of the pending payload into `buf`, and lets go of it once it is all read.
  std::size_t takePending(asio::mutable_buffer buf);
  // Queues one masked frame and starts the writer; fails only when no mask can be made.
  std::error_code queueFrame(Opcode opcode, asio::const_buffer payload);
  // Writes the queue out, oldest first, until it is empty or a write fails.
  static asio::awaitable<void> writeQueued(std::shared_ptr<Stream> self);
  std::size_t queuedBytes() const { return queued_ - outSent_; }

  asio::any_io_executor ex_;
  net::ConnectionPtr conn_;
  // Read from the agent and not yet taken by a frame, and how the last read of it ended, which
  // counts once these bytes are used up.
  std::vector<std::byte> in_;
  std::error_code inErr_;
  std::vector<std::byte> pending_;  // empty once read
  std::size_t pendingAt_ = 0;       // pending_ before this has been read
  std::error_code readErr_;
  // Frames encoded and not yet written whole, each with the bytes of data it carries (none for
  // a pong); the front one has left up to outSent_.
  struct Outgoing {
    std::vector<std::byte> frame;
    std::size_t data;
  };
  std::deque<Outgoing> out_;
  std::size_t outSent_ = 0;
  std::size_t queued_ = 0;
  // Bytes of data queued and written whole since the stream began, which tell a writer how
  // much of its own has left.
  std::size_t dataQueued_ = 0;
  std::size_t dataWritten_ = 0;
  bool writing_ = false;
  std::error_code writeErr_;
  // Raised whenever a frame has left, or writing has failed.
  net::Signal wrote_;
};

}  // namespace zc::websocket
