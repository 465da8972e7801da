#include "internal/websocket/stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <asio/error.hpp>

#include "internal/net/io.h"
#include "internal/websocket/error.h"

namespace zc::websocket {

Stream::Stream(const asio::any_io_executor& ex, net::ConnectionPtr conn, net::BufferedReader r)
    : conn_(std::move(conn)), r_(std::move(r)), writeMu_(ex) {}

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
  while (pendingAt_ == pending_.size() && !readErr_) {
    co_await takeFrame();
  }
}

asio::awaitable<void> Stream::takeFrame() {
  auto frame = co_await readFrame(r_);
  if (!frame) {
    readErr_ = frame.error();
    co_return;
  }
  switch (frame.value().opcode) {
  case Opcode::continuation:
  case Opcode::binary:
    pending_ = std::move(frame.value().payload);
    pendingAt_ = 0;
    break;
  case Opcode::ping:
    // A pong that cannot be sent ends reading too: the agent would give up on us anyway.
    readErr_ = co_await writeFrame(Opcode::pong, asio::buffer(frame.value().payload));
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
  std::size_t written = 0;
  for (const auto& buf : bufs) {
    for (std::size_t at = 0; at < buf.size(); at += kMaxFramePayload) {
      const auto piece = asio::buffer(buf + at, kMaxFramePayload);
      if (auto ec = co_await writeFrame(Opcode::binary, piece)) {
        co_return net::IoResult{written, ec};
      }
      written += piece.size();
    }
  }
  co_return net::IoResult{written, {}};
}

asio::awaitable<std::error_code> Stream::writeFrame(Opcode opcode, asio::const_buffer payload) {
  auto guard = co_await writeMu_.lock();
  const auto key = randomMaskKey();
  if (!key) {
    co_return Error::no_random_bytes;
  }
  if (payload.size() > kMaxFramePayload) {
    co_return Error::payload_too_big;
  }
  const auto frame = encodeFrame(opcode, payload, *key);
  co_return co_await net::writeAll(*conn_, asio::buffer(frame));
}

std::error_code Stream::close() {
  return conn_->close();
}

void Stream::setReadDeadline(net::Deadline t) {
  conn_->setReadDeadline(t);
}

void Stream::setWriteDeadline(net::Deadline t) {
  conn_->setWriteDeadline(t);
}

}  // namespace zc::websocket
