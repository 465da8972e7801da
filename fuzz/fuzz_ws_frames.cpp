// The agent's frame stream, arriving in pieces and read through buffers of a size the input
// picks. What the stream delivers, how it ends, and the pongs it writes equal what a plain
// decoder of the same bytes gives; and the delivered bytes, written back, come out as masked
// binary frames that decode to the same bytes.
#include <memory>

#include <asio/this_coro.hpp>

#include "fuzz/support/check.h"
#include "fuzz/support/script_connection.h"
#include "internal/websocket/stream.h"

namespace zc::fuzz {
namespace {

struct Decoded {
  std::string data;                // payloads of binary and continuation frames, in order
  std::vector<std::string> pings;  // payloads of pings, each to be answered
  std::error_code end;             // how reading ends
};

// Frames as the agent sends them: the mask is optional, and every failure is final.
Decoded decodeAgentFrames(std::string_view s) {
  Decoded out;
  std::size_t at = 0;
  // Takes n bytes of one piece of a frame: the end of the stream before the piece is the end,
  // inside it a truncation.
  auto take = [&](std::size_t n, std::string& piece) -> std::error_code {
    if (n > 0 && at == s.size()) {
      return asio::error::eof;
    }
    if (s.size() - at < n) {
      return make_error_code(net::IoErrc::truncated);
    }
    piece = s.substr(at, n);
    at += n;
    return {};
  };
  for (;;) {
    std::string head, ext, key, payload;
    if ((out.end = take(2, head))) {
      return out;
    }
    const auto b0 = static_cast<unsigned char>(head[0]);
    const auto b1 = static_cast<unsigned char>(head[1]);
    std::size_t length = b1 & 0x7F;
    if ((b0 & 0x70) != 0) {
      out.end = websocket::Error::reserved_bits;
      return out;
    }
    if (length == 127) {
      out.end = websocket::Error::length_64;
      return out;
    }
    if (length == 126) {
      if ((out.end = take(2, ext))) {
        return out;
      }
      length =
          std::size_t{static_cast<unsigned char>(ext[0])} << 8 | static_cast<unsigned char>(ext[1]);
      if (length < 126) {
        out.end = websocket::Error::non_minimal_length;
        return out;
      }
    }
    if ((b1 & 0x80) && (out.end = take(4, key))) {
      return out;
    }
    if ((out.end = take(length, payload))) {
      return out;
    }
    for (std::size_t i = 0; !key.empty() && i < payload.size(); ++i) {
      payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    }
    switch (b0 & 0x0F) {
    case 0x0:
    case 0x2:
      out.data += payload;
      break;
    case 0x8:
      out.end = asio::error::eof;
      return out;
    case 0x9:
      out.pings.push_back(payload);
      break;
    case 0xA:
      break;
    default:
      out.end = websocket::Error::bad_opcode;
      return out;
    }
  }
}

// Frames as the broker must write them: FIN set, masked, the shortest length form, no 64-bit
// form. Gives (opcode, unmasked payload) for each, and consumes `s`.
std::vector<std::pair<int, std::string>> decodeBrokerFrames(std::string_view s) {
  std::vector<std::pair<int, std::string>> frames;
  while (!s.empty()) {
    ZC_CHECK(s.size() >= 2);
    const auto b0 = static_cast<unsigned char>(s[0]);
    const auto b1 = static_cast<unsigned char>(s[1]);
    ZC_CHECK((b0 & 0xF0) == 0x80 && (b1 & 0x80) != 0);
    std::size_t length = b1 & 0x7F;
    std::size_t at = 2;
    ZC_CHECK(length != 127);
    if (length == 126) {
      ZC_CHECK(s.size() >= 4);
      length =
          std::size_t{static_cast<unsigned char>(s[2])} << 8 | static_cast<unsigned char>(s[3]);
      ZC_CHECK(length >= 126);
      at = 4;
    }
    ZC_CHECK(s.size() >= at + 4 + length);
    const auto key = s.substr(at, 4);
    std::string payload(s.substr(at + 4, length));
    for (std::size_t i = 0; i < payload.size(); ++i) {
      payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    }
    frames.emplace_back(b0 & 0x0F, std::move(payload));
    s.remove_prefix(at + 4 + length);
  }
  return frames;
}

struct Outcome {
  std::string data;
  std::error_code end;
  std::size_t writtenBeforeEcho = 0;
};

asio::awaitable<Outcome> readThenEcho(std::shared_ptr<ScriptConnection> conn,
                                      std::size_t readSize) {
  const auto ex = co_await asio::this_coro::executor;
  auto stream = std::make_shared<websocket::Stream>(ex, conn, std::vector<std::byte>());
  auto& ws = *stream;
  Outcome out;
  std::vector<char> buf(readSize);
  for (;;) {
    auto [n, ec] = co_await ws.read(asio::buffer(buf));
    ZC_CHECK(n <= readSize && (n == 0 || !ec));
    out.data.append(buf.data(), n);
    if (ec) {
      out.end = ec;
      break;
    }
    ZC_CHECK(n > 0);
  }
  // The first failure stays; an empty read is no read at all.
  auto again = co_await ws.read(asio::buffer(buf));
  ZC_CHECK(again.n == 0 && again.ec == out.end);
  auto empty = co_await ws.read(asio::mutable_buffer());
  ZC_CHECK(empty.n == 0 && !empty.ec);

  // An empty write waits for the pongs queued while reading to be written.
  ZC_CHECK(!(co_await ws.writeV({})).ec);
  out.writtenBeforeEcho = conn->written().size();
  auto [n, ec] = co_await ws.write(asio::buffer(out.data));
  ZC_CHECK(!ec && n == out.data.size());
  co_return out;
}

}  // namespace
}  // namespace zc::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zc::fuzz;
  if (size == 0) {
    return 0;
  }
  // The first byte picks the size of the reader's buffers, 1 to 256.
  const std::size_t readSize = data[0] + std::size_t{1};
  auto input = cutInput(asText(data + 1, size - 1));
  const auto want = decodeAgentFrames(input.stream);
  auto conn = std::make_shared<ScriptConnection>(std::move(input.pieces));
  const auto got = runTask(readThenEcho(conn, readSize));
  ZC_CHECK(got.data == want.data);
  ZC_CHECK(got.end == want.end);

  const std::string_view written = conn->written();
  const auto pongs = decodeBrokerFrames(written.substr(0, got.writtenBeforeEcho));
  ZC_CHECK(pongs.size() == want.pings.size());
  for (std::size_t i = 0; i < pongs.size(); ++i) {
    ZC_CHECK(pongs[i].first == 0xA && pongs[i].second == want.pings[i]);
  }
  const auto echo = decodeBrokerFrames(written.substr(got.writtenBeforeEcho));
  std::string echoed;
  for (std::size_t i = 0; i < echo.size(); ++i) {
    ZC_CHECK(echo[i].first == 0x2 && !echo[i].second.empty());
    ZC_CHECK(i + 1 == echo.size() || echo[i].second.size() == zc::websocket::kMaxFramePayload);
    echoed += echo[i].second;
  }
  ZC_CHECK(echoed == want.data);
  return 0;
}
