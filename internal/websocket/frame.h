// The frame layer: opcodes, parsing one frame, and encoding one for sending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <asio/buffer.hpp>

#include "internal/base/error.h"
#include "internal/websocket/error.h"
#include "internal/websocket/mask.h"

namespace zc::websocket {

// The opcodes the broker acts on; any other value read is kept as it came.
enum class Opcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// The largest payload of a frame, read or written: the 16-bit length form is the longest used.
inline constexpr std::size_t kMaxFramePayload = 65535;

struct Frame {
  Opcode opcode = Opcode::continuation;
  std::vector<std::byte> payload;  // unmasked
};

// A frame read from the front of the bytes that have arrived, or what is missing of it.
struct Parsed {
  // The frame, once every byte of it is there; `size` bytes then make it up.
  std::optional<Frame> frame;
  std::size_t size = 0;
  // While the frame is not all there: whether the bytes end between two of its pieces (header,
  // extended length, key, payload), where the end of the stream ends it rather than cuts it.
  bool betweenPieces = true;
};

// Reads one frame from the front of `bytes`. A reserved bit, the 64-bit length form and a
// 16-bit length below 126 are each their Error, as soon as the bytes show it.
Result<Parsed> parseFrame(std::span<const std::byte> bytes);

// One final frame: header, `key` and the payload masked with it, ready for one write. The
// payload is at most kMaxFramePayload bytes.
std::vector<std::byte> encodeFrame(Opcode opcode, asio::const_buffer payload, const MaskKey& key);

}  // namespace zc::websocket
