/*
 * Carries a plain byte stream over WebSocket frames on a connection that is already open, masking
 * what it sends as a client must. Reads take one frame at a time through readFrame, hand out its
 * payload over as many calls as the caller's buffers need, and answer pings on the way. Writes cut
 * the bytes into binary frames and send each through writeFrame, whose mutex also covers the pongs
 * sent from the read side. A read failure is kept in readErr_, and later reads return it again.
 */
#include "cmd/zelkovar-console/ws_conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <asio/error.hpp>

namespace zc::cmd {
namespace {

constexpr std::uint8_t kOpContinuation = 0x0;
constexpr std::uint8_t kOpBinary = 0x2;
constexpr std::uint8_t kOpClose = 0x8;
constexpr std::uint8_t kOpPing = 0x9;
constexpr std::uint8_t kOpPong = 0xA;

constexpr std::byte kFin{0x80};
constexpr std::byte kReservedBits{0x70};
constexpr std::byte kMaskBit{0x80};
constexpr std::uint8_t kLength16 = 126;
constexpr std::uint8_t kLength64 = 127;
constexpr std::size_t kMaxShortLength = 125;

using MaskKey = std::array<std::byte, 4>;

// Masking and unmasking are the same XOR with the key, repeated.
void mask(std::span<std::byte> bytes, const MaskKey& key) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] ^= key[i % key.size()];
  }
}

}  // namespace

// Reads one whole frame and leaves r at the start of the next. After an error r may stand in the
// middle of a frame, so no further frame can be read from it.
asio::awaitable<Result<Frame>> readFrame(BufferedReader& r) {
  // Layout: 2 header bytes, a 16-bit length when the length field is 126, a 4-byte key when
  // the mask bit is set, then the payload.
  std::array<std::byte, 2> head;
  if (auto ec = co_await r.readFull(asio::buffer(head))) {
    co_return ec;
  }
  if ((head[0] & kReservedBits) != std::byte{0}) {
    co_return Errc::console_not_open;
  }
  std::size_t length = std::to_integer<std::uint8_t>(head[1] & ~kMaskBit);
  // Refusing the 64-bit length caps the payload allocated below at 65535 bytes.
  if (length == kLength64) {
    co_return Errc::console_not_open;
  }
  if (length == kLength16) {
    std::array<std::uint8_t, 2> ext;
    if (auto ec = co_await r.readFull(asio::buffer(ext))) {
      co_return ec;
    }
    // The length is big-endian: 0x01 0x2C gives 256 + 44 = 300. A length up to 125 belongs in the
    // short form, so it is refused here.
    length = std::size_t{ext[0]} << 8 | ext[1];
    if (length <= kMaxShortLength) {
      co_return Errc::console_not_open;
    }
  }
  MaskKey key{};
  const bool masked = (head[1] & kMaskBit) != std::byte{0};
  if (masked) {
    if (auto ec = co_await r.readFull(asio::buffer(key))) {
      co_return ec;
    }
  }
  Frame frame{std::to_integer<std::uint8_t>(head[0] & std::byte{0x0F}),
              std::vector<std::byte>(length)};
  if (length > 0) {
    if (auto ec = co_await r.readFull(asio::buffer(frame.payload))) {
      co_return ec;
    }
  }
  if (masked) {
    mask(frame.payload, key);
  }
  co_return frame;
}

asio::awaitable<std::error_code> writeFull(net::Connection& w, asio::const_buffer buf) {
  while (buf.size() > 0) {
    auto [n, ec] = co_await w.write(buf);
    if (ec) {
      co_return ec;
    }
    // A write that takes nothing and reports no error would otherwise keep this loop running
    // forever.
    if (n == 0) {
      co_return Errc::short_write;
    }
    buf += n;
  }
  co_return std::error_code{};
}

wsConn::wsConn(const asio::any_io_executor& ex, net::ConnectionPtr conn, BufferedReader r)
    : conn_(std::move(conn)), r_(std::move(r)), writeMu_(ex) {}

asio::awaitable<net::IoResult> wsConn::read(asio::mutable_buffer buf) {
  if (buf.size() == 0) {
    co_return net::IoResult{};
  }
  // One call may go through control frames and empty data frames, but it returns the bytes of
  // one data frame at most.
  for (;;) {
    // A new frame is read only once pending_ is used up, so replacing it below loses no bytes. A
    // 300-byte payload read with 128-byte buffers comes out as 128, 128 and 44.
    if (pendingAt_ < pending_.size()) {
      const std::size_t n = std::min(buf.size(), pending_.size() - pendingAt_);
      std::memcpy(buf.data(), pending_.data() + pendingAt_, n);
      pendingAt_ += n;
      co_return net::IoResult{n, {}};
    }
    if (readErr_) {
      co_return net::IoResult{0, readErr_};
    }
    auto frame = co_await readFrame(r_);
    if (!frame) {
      readErr_ = frame.error();
      continue;
    }
    switch (frame.value().opcode) {
    case kOpContinuation:
    case kOpBinary:
      pending_ = std::move(frame.value().payload);
      pendingAt_ = 0;
      break;
    case kOpPing:
      // A pong that cannot be sent ends reading too: the agent would give up on us anyway.
      readErr_ = co_await writeFrame(kOpPong, asio::buffer(frame.value().payload));
      break;
    case kOpPong:
      break;
    case kOpClose:
      readErr_ = asio::error::eof;
      break;
    // Text frames end up here along with unknown opcodes, and end reading for good.
    default:
      readErr_ = Errc::console_not_open;
      break;
    }
  }
}

// The count returned covers payload bytes whose frames were sent whole, without headers and keys;
// a frame that fails partway adds nothing to it.
asio::awaitable<net::IoResult> wsConn::writeV(std::span<const asio::const_buffer> bufs) {
  std::size_t written = 0;
  for (const auto& buf : bufs) {
    for (std::size_t at = 0; at < buf.size(); at += kMaxFramePayload) {
      // asio::buffer stops at the end of buf, so the last piece may be shorter than the limit.
      const auto piece = asio::buffer(buf + at, kMaxFramePayload);
      if (auto ec = co_await writeFrame(kOpBinary, piece)) {
        co_return net::IoResult{written, ec};
      }
      written += piece.size();
    }
  }
  co_return net::IoResult{written, {}};
}

asio::awaitable<std::error_code> wsConn::writeFrame(std::uint8_t opcode,
                                                    asio::const_buffer payload) {
  // Held until the whole frame is written, as a pong from read and data from writeV could
  // otherwise mix their bytes on the connection.
  auto guard = co_await writeMu_.lock();
  MaskKey key;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), key.size()) != 1) {
    co_return Errc::console_not_open;
  }
  const std::size_t length = payload.size();
  if (length > kMaxFramePayload) {
    co_return Errc::console_not_open;
  }
  // Header, key and masked payload in one buffer, so a frame normally takes one write.
  std::vector<std::byte> frame;
  frame.reserve(4 + key.size() + length);
  frame.push_back(kFin | std::byte{opcode});
  // The mask bit shares a byte with the length field: 300 bytes give 0xFE, 0x01, 0x2C, and 5 bytes
  // give just 0x85.
  if (length <= kMaxShortLength) {
    frame.push_back(kMaskBit | static_cast<std::byte>(length));
  } else {
    frame.push_back(kMaskBit | std::byte{kLength16});
    frame.push_back(static_cast<std::byte>(length >> 8));
    frame.push_back(static_cast<std::byte>(length & 0xFF));
  }
  frame.insert(frame.end(), key.begin(), key.end());
  const auto* bytes = static_cast<const std::byte*>(payload.data());
  const auto start = frame.size();
  frame.insert(frame.end(), bytes, bytes + length);
  // Only the copy in frame is masked; the caller's bytes stay as they were, and the key before
  // them goes out in clear so that the peer can unmask.
  mask(std::span(frame).subspan(start), key);
  co_return co_await writeFull(*conn_, asio::buffer(frame));
}

std::error_code wsConn::close() {
  return conn_->close();
}

std::string wsConn::remoteAddr() const {
  return conn_->remoteAddr();
}

std::string wsConn::localAddr() const {
  return conn_->localAddr();
}

void wsConn::setReadDeadline(net::Deadline t) {
  conn_->setReadDeadline(t);
}

void wsConn::setWriteDeadline(net::Deadline t) {
  conn_->setWriteDeadline(t);
}

}  // namespace zc::cmd
