// The frame layer: opcodes, reading one frame, and encoding one for sending.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include "internal/base/error.h"
#include "internal/net/buffered_reader.h"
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

// Reads one frame. A reserved bit, the 64-bit length form and a 16-bit length below 126 are
// each their Error. Reader failures pass unchanged: end of stream between pieces of a frame,
// net::IoErrc::truncated inside one.
asio::awaitable<Result<Frame>> readFrame(net::BufferedReader& r);

// One final frame: header, `key` and the payload masked with it, ready for one write. The
// payload is at most kMaxFramePayload bytes.
std::vector<std::byte> encodeFrame(Opcode opcode, asio::const_buffer payload, const MaskKey& key);

}  // namespace zc::websocket
