/*
 * Converts between raw bytes and single WebSocket frames, holding no state between calls.
 * parseFrame moves an offset over header, length, key and payload, and reports a frame, a broken
 * rule or where the bytes run out. encodeFrame goes the other way and sets the final and mask bits
 * on what it builds.
 */
#include "internal/websocket/frame.h"

#include <algorithm>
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

Result<Parsed> parseFrame(std::span<const std::byte> bytes) {
  // Layout: 2 header bytes, a 16-bit length when the length field is 126, a 4-byte key when
  // the mask bit is set, then the payload.
  Parsed parsed;
  // Each shortage ends here, given the offset where the unfinished piece begins. Two bytes
  // announcing a 5-byte unmasked payload give missing(2) with betweenPieces true; a third byte
  // makes it false.
  const auto missing = [&](std::size_t pieceStart) {
    parsed.betweenPieces = bytes.size() == pieceStart;
    return parsed;
  };
  if (bytes.size() < 2) {
    return missing(0);
  }
  if ((bytes[0] & kReservedBits) != std::byte{0}) {
    return Error::reserved_bits;
  }
  std::size_t length = std::to_integer<std::uint8_t>(bytes[1] & ~kMaskBit);
  if (length == kLength64) {
    return Error::length_64;
  }
  std::size_t at = 2;
  if (length == kLength16) {
    if (bytes.size() < at + 2) {
      return missing(at);
    }
    // Big-endian: 0x01 0x00 gives 256. A value up to 125 would fit the short form and is refused.
    length = std::size_t{std::to_integer<std::uint8_t>(bytes[2])} << 8 |
             std::to_integer<std::uint8_t>(bytes[3]);
    if (length <= kMaxShortLength) {
      return Error::non_minimal_length;
    }
    at += 2;
  }
  MaskKey key{};
  const bool masked = (bytes[1] & kMaskBit) != std::byte{0};
  if (masked) {
    if (bytes.size() < at + key.size()) {
      return missing(at);
    }
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), key.size(), key.begin());
    at += key.size();
  }
  if (bytes.size() < at + length) {
    return missing(at);
  }
  const auto payload = bytes.subspan(at, length);
  parsed.frame = Frame{static_cast<Opcode>(std::to_integer<std::uint8_t>(bytes[0] & kOpcodeBits)),
                       std::vector<std::byte>(payload.begin(), payload.end())};
  if (masked) {
    mask(parsed.frame->payload, key);
  }
  parsed.size = at + length;
  return parsed;
}

std::vector<std::byte> encodeFrame(Opcode opcode, asio::const_buffer payload, const MaskKey& key) {
  const std::size_t length = payload.size();
  // Header, key and masked payload in one buffer, so a frame normally takes one write.
  std::vector<std::byte> frame;
  // At most 4 header bytes come before the key.
  frame.reserve(4 + key.size() + length);
  frame.push_back(kFin | std::byte{static_cast<std::uint8_t>(opcode)});
  if (length <= kMaxShortLength) {
    frame.push_back(kMaskBit | static_cast<std::byte>(length));
  } else {
    frame.push_back(kMaskBit | std::byte{kLength16});
    // A binary frame of 300 bytes starts 0x82 0xFE 0x01 0x2C. There are only two length bytes, so
    // a payload over kMaxFramePayload would lose its high bits; the caller must keep to the limit.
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
