// A full-duplex byte stream: the one shape every console and admin-site connection has.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>

#include "internal/base/error.h"
#include "internal/net/io_error.h"

namespace zc::net {

class ReleasedSocket;

using Clock = std::chrono::steady_clock;
// A deadline is a point on the steady clock; the zero point clears it. A read or write past its
// deadline fails with IoErrc::timeout.
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline{};

// The most buffers one gathered write hands the system; the rest waits for the next call.
inline constexpr std::size_t kMaxGather = 64;

// What one read or write did: bytes moved, and the error that stopped it, if any.
// A read may report bytes together with an error.
struct IoResult {
  std::size_t n = 0;
  std::error_code ec;
};

// Every connection reads, writes, closes and keeps deadlines. The other calls let a reader or
// a writer skip a trip through the event loop, hold no buffer while idle, see its peer's end or
// progress, or move to another loop, where the connection can. Their defaults, for one that
// cannot, keep every caller correct and only cost more:
//   tryRead, tryPeek, tryWriteV: asio::error::would_block, so every read and write goes through
//     read and writeV, and waits there;
//   waitReadable, waitWritable: complete at once, so a reader takes its buffer before input is
//     there and holds it while read waits;
//   waitPeerEnd: never completes;
//   unsentBytes: 0, so what was written counts as taken;
//   release: asio::error::operation_not_supported, so the connection stays on its loop;
//   handOver: what release gives, carrying nothing;
//   waitsForReadiness: false, so a reader or writer falls back to read and writeV.
// Unix and TCP sockets override them all but handOver. TLS keeps them: its records come whole
// only through the stream's own reads, and its session lives in this process. The WebSocket
// stream waits on and tries its frames, so an idle console behind an agent, over TCP or TLS,
// holds no buffer, and over TCP hands its frame stream over with its socket.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;

  // Reads at least one byte unless it fails; end of stream is asio::error::eof.
  virtual asio::awaitable<IoResult> read(asio::mutable_buffer buf) = 0;
  // Reads what is there without waiting; asio::error::would_block when a read would wait.
  // Deadlines and failures apply as to read.
  virtual IoResult tryRead(asio::mutable_buffer) { return {0, asio::error::would_block}; }
  // Copies what is there without taking it or waiting, as tryRead would read it.
  virtual IoResult tryPeek(asio::mutable_buffer) { return {0, asio::error::would_block}; }
  // Completes once a read would not wait, or would fail, without taking any byte, so that an
  // idle reader need hold no buffer. Deadlines do not apply, except to a connection that has to
  // read underneath to know (the WebSocket stream).
  virtual asio::awaitable<void> waitReadable() { co_return; }
  // Writes every byte of every buffer, in order, or fails (possibly after writing some).
  virtual asio::awaitable<IoResult> writeV(std::span<const asio::const_buffer> bufs) = 0;
  // Writes what the socket takes now, in order, possibly only a part; asio::error::would_block
  // when it takes nothing. The write deadline applies as to writeV.
  virtual IoResult tryWriteV(std::span<const asio::const_buffer>) {
    return {0, asio::error::would_block};
  }
  // Completes once tryWriteV could take bytes, or would fail. Deadlines do not apply.
  virtual asio::awaitable<void> waitWritable() { co_return; }
  // Completes once the peer has ended its stream, even while bytes it sent are still unread,
  // which waitReadable cannot tell. By default, and where the platform cannot tell, never:
  // cancel the wait (an awaitable operator) to stop watching.
  virtual asio::awaitable<void> waitPeerEnd();
  // What was written that the peer has not yet taken, as far as the system tells: what the
  // kernel still holds for it, whose size and wake-up points differ by socket kind and system.
  virtual std::size_t unsentBytes() { return 0; }
  // Idempotent; makes pending and later reads and writes fail.
  virtual std::error_code close() = 0;
  // Lets go of the socket so that another event loop can adopt it, and is closed from then on;
  // only a connection that holds nothing of the peer's bytes can.
  virtual Result<ReleasedSocket> release();
  // Lets go of the socket for another image of the broker, with whatever the connection holds
  // in memory beyond it (a frame layer's bytes read ahead or not yet sent) in `carried`, in the
  // form its own kind takes back. By default what release gives, carrying nothing.
  virtual Result<ReleasedSocket> handOver(std::string& carried);
  virtual void setReadDeadline(Deadline t) = 0;
  virtual void setWriteDeadline(Deadline t) = 0;
  // Whether the waits watch the socket itself and the tries act on it, so that whoever reads
  // and writes by them never needs read or writeV: while it waits, none of the peer's bytes,
  // nor of its own, is inside an operation in flight, and a broker that stops its loops there
  // can hand the connection over whole.
  virtual bool waitsForReadiness() const { return false; }

  void setDeadline(Deadline t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }
  // Waits until input is there, and only then takes a buffer of `size` bytes and reads into
  // it, without a further trip through the event loop when it can: an idle reader holds no
  // buffer, and a reader that is woken pays for one wait, not two. `likely`: the last read
  // filled its buffer, so more is likely there already and the wait comes only if it is not.
  struct Input {
    std::unique_ptr<std::byte[]> bytes;
    IoResult got;
  };
  asio::awaitable<Input> readWhenThere(std::size_t size, bool likely = false) {
    for (;;) {
      if (!likely) {
        co_await waitReadable();
      }
      // Left uninitialized: the read fills what is used.
      Input in{std::unique_ptr<std::byte[]>(new std::byte[size]), {}};
      const asio::mutable_buffer buf(in.bytes.get(), size);
      in.got = tryRead(buf);
      if (in.got.ec != asio::error::would_block) {
        co_return in;
      }
      if (!likely && !waitsForReadiness()) {
        in.got = co_await read(buf);
        co_return in;
      }
      likely = false;
    }
  }
  // Writes `bytes` from `done` on, moving `done` past each write as it lands, so that whoever
  // looks while the writer waits sees exactly what has left; by tries and waits where the
  // connection can.
  asio::awaitable<std::error_code> writeFrom(std::span<const std::byte> bytes, std::size_t& done);
  // A coroutine, so that the buffer descriptor lives as long as the write.
  asio::awaitable<IoResult> write(asio::const_buffer buf) {
    co_return co_await writeV(std::span<const asio::const_buffer>(&buf, 1));
  }
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace zc::net
