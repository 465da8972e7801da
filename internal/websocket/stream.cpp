/*
 * Carries a plain byte stream over WebSocket frames. On the read side, takeFrame parses in_ and
 * leaves either a payload in pending_ or an error in readErr_, and tryRead hands these out. On the
 * write side, queueFrame encodes into out_ and a single writeQueued task empties it, raising
 * wrote_ to wake waiting writers. handOver packs both sides' unfinished bytes into a string from
 * which resume rebuilds a stream.
 */
#include "internal/websocket/stream.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include <asio/error.hpp>

#include "internal/net/io_error.h"
#include "internal/net/released_socket.h"
#include "internal/net/task.h"
#include "internal/websocket/error.h"

namespace zc::websocket {
namespace {

// Bytes a read of the agent takes at most, and the queue of frames that makes a writer wait.
constexpr std::size_t kReadBytes = 16384;
constexpr std::size_t kQueueBytes = std::size_t{256} << 10;

// What a stream carries to another image: three runs of bytes, each its 8-byte length first.
void putRun(std::string& out, std::span<const std::byte> run) {
  // Least significant byte first, whatever the machine's own order: 300 goes out as 2C 01 and six
  // zeros.
  for (std::size_t i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>((run.size() >> (8 * i)) & 0xff));
  }
  out.append(reinterpret_cast<const char*>(run.data()), run.size());
}

std::optional<std::vector<std::byte>> getRun(std::string_view& in) {
  if (in.size() < 8) {
    return std::nullopt;
  }
  std::size_t size = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    size |= std::size_t{static_cast<unsigned char>(in[i])} << (8 * i);
  }
  in.remove_prefix(8);
  if (in.size() < size) {
    return std::nullopt;
  }
  const auto bytes = std::as_bytes(std::span(in.data(), size));
  in.remove_prefix(size);
  return std::vector<std::byte>(bytes.begin(), bytes.end());
}

}  // namespace

Stream::Stream(const asio::any_io_executor& ex, net::ConnectionPtr conn,
               std::vector<std::byte> readAhead)
    : ex_(ex), conn_(std::move(conn)), in_(std::move(readAhead)), wrote_(ex) {}

Result<std::shared_ptr<Stream>> Stream::resume(const asio::any_io_executor& ex,
                                               net::ConnectionPtr conn, std::string_view carried) {
  auto payload = getRun(carried);
  auto in = getRun(carried);
  auto out = getRun(carried);
  // The runs come in the order handOver puts them; bytes left over after the third are refused
  // too.
  if (!payload || !in || !out || !carried.empty()) {
    return make_error_code(std::errc::invalid_argument);
  }
  auto stream = std::make_shared<Stream>(ex, std::move(conn), std::move(*in));
  stream->pending_ = std::move(*payload);
  if (!out->empty()) {
    stream->queued_ = out->size();
    // The unsent frames are already encoded and masked, so they go in as one entry. It counts no
    // data, since no write on this new stream waits for it.
    stream->out_.push_back({std::move(*out), 0});
    stream->writing_ = true;
    net::spawnTask(ex, writeQueued(stream));
  }
  return stream;
}

asio::awaitable<net::IoResult> Stream::read(asio::mutable_buffer buf) {
  if (buf.size() == 0) {
    co_return net::IoResult{};
  }
  co_await waitReadable();
  co_return tryRead(buf);
}

net::IoResult Stream::tryRead(asio::mutable_buffer buf) {
  if (buf.size() == 0) {
    return {};
  }
  if (pendingAt_ < pending_.size()) {
    return {takePending(buf), {}};
  }
  if (readErr_) {
    return {0, readErr_};
  }
  return {0, asio::error::would_block};
}

asio::awaitable<void> Stream::waitReadable() {
  // A loop, because a ping, a pong or an empty data frame leaves nothing pending.
  while (pendingAt_ == pending_.size() && !readErr_) {
    co_await takeFrame();
  }
}

asio::awaitable<void> Stream::takeFrame() {
  for (;;) {
    // Parsing comes before reading, so bytes left from the handshake or a hand-over are used
    // first, and whole frames that arrived together with an error are still delivered.
    auto parsed = parseFrame(in_);
    if (!parsed) {
      readErr_ = parsed.error();
      co_return;
    }
    if (parsed.value().frame) {
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(parsed.value().size));
      // An idle stream holds no buffer.
      if (in_.empty()) {
        std::vector<std::byte>().swap(in_);
      }
      auto& frame = *parsed.value().frame;
      switch (frame.opcode) {
      case Opcode::continuation:
      case Opcode::binary:
        pending_ = std::move(frame.payload);
        pendingAt_ = 0;
        break;
      case Opcode::ping:
        // A pong that cannot be sent ends reading too: the agent would give up on us anyway.
        readErr_ = queueFrame(Opcode::pong, asio::buffer(frame.payload));
        break;
      case Opcode::pong:
        break;
      case Opcode::close:
        readErr_ = asio::error::eof;
        break;
      default:
        readErr_ = Error::bad_opcode;
        break;
      }
      co_return;
    }
    if (inErr_) {
      // The end of the stream between frames, or between two pieces of one, ends it; inside a
      // piece it cuts it short.
      readErr_ = inErr_ == asio::error::eof && !parsed.value().betweenPieces
                     ? make_error_code(net::IoErrc::truncated)
                     : inErr_;
      co_return;
    }
    auto more = co_await conn_->readWhenThere(kReadBytes);
    in_.insert(in_.end(), more.bytes.get(), more.bytes.get() + more.got.n);
    inErr_ = more.got.ec;
  }
}

std::size_t Stream::takePending(asio::mutable_buffer buf) {
  const std::size_t n = std::min(buf.size(), pending_.size() - pendingAt_);
  std::memcpy(buf.data(), pending_.data() + pendingAt_, n);
  pendingAt_ += n;
  if (pendingAt_ == pending_.size()) {
    pending_ = {};
    pendingAt_ = 0;
  }
  return n;
}

asio::awaitable<net::IoResult> Stream::writeV(std::span<const asio::const_buffer> bufs) {
  auto put = tryWriteV(bufs);
  // would_block comes back only before anything is queued, so trying again cannot send a byte
  // twice. Another writer may take the room first, hence the loop.
  while (put.ec == asio::error::would_block) {
    co_await waitWritable();
    put = tryWriteV(bufs);
  }
  // Frames leave in order: this write's are written once the count passes its last byte. An
  // empty write waits for everything queued before it.
  const std::size_t last = dataQueued_;
  const std::size_t first = last - put.n;
  while (!writeErr_ && (dataWritten_ < last || (put.n == 0 && queuedBytes() > 0))) {
    co_await wrote_.wait();
  }
  // With 1,000 bytes queued earlier, a write of 70,000 makes frames of 65,535 and 4,465, and first
  // is 1,000. If the second frame fails, dataWritten_ is 66,535 and the result 65,535. The minimum
  // leaves out later writers' bytes.
  const std::size_t written = dataWritten_ > first ? std::min(dataWritten_ - first, put.n) : 0;
  co_return net::IoResult{written, put.ec ? put.ec : writeErr_};
}

net::IoResult Stream::tryWriteV(std::span<const asio::const_buffer> bufs) {
  if (writeErr_) {
    return {0, writeErr_};
  }
  // Tested once per call: a write that finds room is queued whole, so the queue can grow past
  // kQueueBytes.
  if (queuedBytes() >= kQueueBytes) {
    return {0, asio::error::would_block};
  }
  std::size_t queued = 0;
  for (const auto& buf : bufs) {
    for (std::size_t at = 0; at < buf.size(); at += kMaxFramePayload) {
      // asio::buffer cuts the piece to what is left, so the last may be shorter; an empty buffer
      // makes no frame.
      const auto piece = asio::buffer(buf + at, kMaxFramePayload);
      if (auto ec = queueFrame(Opcode::binary, piece)) {
        return {queued, ec};
      }
      queued += piece.size();
    }
  }
  return {queued, {}};
}

asio::awaitable<void> Stream::waitWritable() {
  while (!writeErr_ && queuedBytes() >= kQueueBytes) {
    co_await wrote_.wait();
  }
}

std::error_code Stream::queueFrame(Opcode opcode, asio::const_buffer payload) {
  const auto key = randomMaskKey();
  if (!key) {
    return Error::no_random_bytes;
  }
  if (payload.size() > kMaxFramePayload) {
    return Error::payload_too_big;
  }
  // A pong stays out of the data counts, which measure what writers handed over; queued_ still
  // includes it.
  const std::size_t data = opcode == Opcode::pong ? 0 : payload.size();
  out_.push_back({encodeFrame(opcode, payload, *key), data});
  queued_ += out_.back().frame.size();
  dataQueued_ += data;
  if (!writing_) {
    // Set before the task starts, so that the next frame does not spawn a second writer. The
    // task's shared_ptr keeps the stream alive while it writes.
    writing_ = true;
    net::spawnTask(ex_, writeQueued(std::static_pointer_cast<Stream>(shared_from_this())));
  }
  return {};
}

asio::awaitable<void> Stream::writeQueued(std::shared_ptr<Stream> self) {
  while (!self->out_.empty()) {
    // queueFrame may append during this wait; a deque leaves its front element where it is.
    const auto failed = co_await self->conn_->writeFrom(self->out_.front().frame, self->outSent_);
    if (failed) {
      // Stored before the raise, so that woken writers see it and stop waiting.
      self->writeErr_ = failed;
      self->wrote_.raise();
      break;
    }
    // Nothing suspends between these updates, so no waiter sees queued_ and outSent_ out of step.
    self->queued_ -= self->out_.front().frame.size();
    self->dataWritten_ += self->out_.front().data;
    self->outSent_ = 0;
    self->out_.pop_front();
    self->wrote_.raise();
  }
  self->writing_ = false;
}

std::error_code Stream::close() {
  return conn_->close();
}

Result<net::ReleasedSocket> Stream::handOver(std::string& carried) {
  // Released first: on failure, carried and the stream's buffers are left as they were.
  auto socket = conn_->release();
  if (!socket) {
    return socket;
  }
  carried.clear();
  putRun(carried, std::span(pending_).subspan(pendingAt_));
  putRun(carried, in_);
  std::vector<std::byte> unsent;
  for (std::size_t i = 0; i < out_.size(); ++i) {
    // Only the front frame can be partly sent; its remainder must follow exactly, or the agent
    // would lose its place in the byte stream.
    const auto frame = std::span(out_[i].frame).subspan(i == 0 ? outSent_ : 0);
    unsent.insert(unsent.end(), frame.begin(), frame.end());
  }
  putRun(carried, unsent);
  return socket;
}

void Stream::setReadDeadline(net::Deadline t) {
  conn_->setReadDeadline(t);
}

void Stream::setWriteDeadline(net::Deadline t) {
  conn_->setWriteDeadline(t);
}

}  // namespace zc::websocket
