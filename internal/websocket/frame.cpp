#include "internal/websocket/frame.h"

#include <array>
#include <span>

namespace zc::websocket {
namespace {

constexpr std::byte kFin{0x80};
constexpr std::byte kReservedBits{0x70};
constexpr std::byte kOpcodeBits{0x0F};
constexpr std::byte kMaskBit{0x80};
constexpr std::uint8_t kLength16 = 126;
constexpr std::uint8_t kLength64 = 127;
constexpr std::size_t kMaxShortLength = 125;

}  // namespace

asio::awaitable<Result<Frame>> readFrame(net::BufferedReader& r) {
  // Layout: 2 header bytes, a 16-bit length when the length field is 126, a 4-byte key when
  // the mask bit is set, then the payload.
  std::array<std::byte, 2> head;
  if (const auto got = co_await r.readExactly(asio::buffer(head)); got.ec) {
    co_return got.ec;
  }
  if ((head[0] & kReservedBits) != std::byte{0}) {
    co_return Error::reserved_bits;
  }
  std::size_t length = std::to_integer<std::uint8_t>(head[1] & ~kMaskBit);
  if (length == kLength64) {
    co_return Error::length_64;
  }
  if (length == kLength16) {
    std::array<std::uint8_t, 2> ext;
    if (const auto got = co_await r.readExactly(asio::buffer(ext)); got.ec) {
      co_return got.ec;
    }
    length = std::size_t{ext[0]} << 8 | ext[1];
    if (length <= kMaxShortLength) {
      co_return Error::non_minimal_length;
    }
  }
  MaskKey key{};
  const bool masked = (head[1] & kMaskBit) != std::byte{0};
  if (masked) {
    if (const auto got = co_await r.readExactly(asio::buffer(key)); got.ec) {
      co_return got.ec;
    }
  }
  Frame frame{static_cast<Opcode>(std::to_integer<std::uint8_t>(head[0] & kOpcodeBits)),
              std::vector<std::byte>(length)};
  if (length > 0) {
    if (const auto got = co_await r.readExactly(asio::buffer(frame.payload)); got.ec) {
      co_return got.ec;
    }
  }
  if (masked) {
    mask(frame.payload, key);
  }
  co_return frame;
}

std::vector<std::byte> encodeFrame(Opcode opcode, asio::const_buffer payload, const MaskKey& key) {
  const std::size_t length = payload.size();
  // Header, key and masked payload in one buffer, so a frame normally takes one write.
  std::vector<std::byte> frame;
  frame.reserve(4 + key.size() + length);
  frame.push_back(kFin | std::byte{static_cast<std::uint8_t>(opcode)});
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
  mask(std::span(frame).subspan(start), key);
  return frame;
}

}  // namespace zc::websocket
