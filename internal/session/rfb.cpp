/*
 * Speaks the RFB handshake on both sides of the broker. Towards a framebuffer's server, handshake
 * runs the client's steps under a time limit and returns the ServerInit as raw bytes. Towards a
 * viewer, viewerSecurity comes first and agrees on None, then viewerScreen answers with a
 * ServerInit given by the caller. The steps follow the protocol's fixed order, and the first that
 * fails ends the exchange with an error that names its stage.
 */
#include "internal/session/rfb.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <asio/this_coro.hpp>

#include "internal/net/io.h"
#include "internal/net/open_guard.h"

namespace zc::session {
namespace {

// Width, height, pixel format, then the big-endian length of the desktop name at offset 20.
constexpr std::size_t kServerInitHeader = 24;
constexpr std::size_t kNameLengthAt = 20;
// Bounds what readServerInit allocates, since the length is a 32-bit number sent by the peer.
constexpr std::uint32_t kMaxDesktopName = 256;
constexpr std::uint8_t kMaxSecurityTypes = 32;
constexpr std::uint8_t kSecurityNone = 1;
// ClientInit: share the display with the server's other clients.
constexpr std::uint8_t kSharedFlag = 1;
// Offered to a viewer: one security type, None.
constexpr std::array<std::uint8_t, 2> kOnlyNone{1, kSecurityNone};
// Four zero bytes are the SecurityResult for success: expected from a server, sent to a viewer.
constexpr std::array<std::uint8_t, 4> kSecurityOk{};

// A handshake step either went through or the handshake fails: no cause is told.
asio::awaitable<bool> received(net::Connection& conn, asio::mutable_buffer buf) {
  const auto got = co_await net::readExactly(conn, buf);
  co_return !got.ec;
}

asio::awaitable<bool> sent(net::Connection& conn, asio::const_buffer buf) {
  const auto ec = co_await net::writeAll(conn, buf);
  co_return !ec;
}

// Accepts one exact version line; a newer or older version fails like a broken read.
asio::awaitable<bool> readProtocolVersion(net::Connection& conn) {
  std::array<char, kProtocolVersion.size()> version;
  co_return co_await received(conn, asio::buffer(version)) &&
      std::string_view(version.data(), version.size()) == kProtocolVersion;
}

// The ServerInit header and the desktop name it announces.
asio::awaitable<Result<std::vector<std::byte>>> readServerInit(net::Connection& conn) {
  std::vector<std::byte> init(kServerInitHeader);
  if (!co_await received(conn, asio::buffer(init))) {
    co_return Errc::framebuffer_no_screen;
  }
  std::uint32_t nameLength = 0;
  for (std::size_t i = kNameLengthAt; i < kServerInitHeader; ++i) {
    // Builds the length from bytes 20 to 23, highest first: 0, 0, 1, 0 gives 256, the longest name
    // accepted.
    nameLength = nameLength << 8 | std::to_integer<std::uint32_t>(init[i]);
  }
  if (nameLength > kMaxDesktopName) {
    co_return Errc::framebuffer_no_screen;
  }
  // Growing keeps the header in front, so header and name form one block that can go to viewers
  // unchanged. The read below takes its address only after this, as resizing may move the bytes.
  init.resize(kServerInitHeader + nameLength);
  if (!co_await received(conn, asio::buffer(init.data() + kServerInitHeader, nameLength))) {
    co_return Errc::framebuffer_no_screen;
  }
  co_return std::move(init);
}

asio::awaitable<Result<std::vector<std::byte>>> clientSteps(net::Connection& conn) {
  if (!co_await readProtocolVersion(conn) || !co_await sent(conn, asio::buffer(kProtocolVersion))) {
    co_return Errc::framebuffer_no_rfb;
  }
  // A count of 0 comes with a reason text, which nobody would read.
  std::uint8_t count = 0;
  std::array<std::uint8_t, kMaxSecurityTypes> types{};
  // The order of these tests matters: count must be known to fit the array before it serves as a
  // read length.
  if (!co_await received(conn, asio::buffer(&count, 1)) || count == 0 ||
      count > kMaxSecurityTypes || !co_await received(conn, asio::buffer(types.data(), count))) {
    co_return Errc::framebuffer_refused;
  }
  // Searches only the count entries received; the rest of the array is filler.
  if (std::find(types.begin(), types.begin() + count, kSecurityNone) == types.begin() + count) {
    co_return Errc::framebuffer_no_open_security;
  }
  if (!co_await sent(conn, asio::buffer(&kSecurityNone, 1))) {
    co_return Errc::framebuffer_refused;
  }
  std::array<std::uint8_t, 4> result{};
  if (!co_await received(conn, asio::buffer(result)) || result != kSecurityOk) {
    co_return Errc::framebuffer_rejected;
  }
  if (!co_await sent(conn, asio::buffer(&kSharedFlag, 1))) {
    co_return Errc::framebuffer_refused;
  }
  co_return co_await readServerInit(conn);
}

}  // namespace

asio::awaitable<Result<std::vector<std::byte>>> handshake(net::StopContextPtr ctx,
                                                          net::ConnectionPtr conn) {
  const auto ex = co_await asio::this_coro::executor;
  bool cut = false;
  // The callback writes to a local of this coroutine, so guard is declared after cut and destroyed
  // before it. It holds conn by value, which keeps the connection alive for the close.
  net::OpenGuard guard(ex, ctx, kHandshakeTimeout, [&cut, conn] {
    cut = true;
    conn->close();
  });
  auto init = co_await clientSteps(*conn);
  // Whatever the steps made of a connection closed under them, it cannot be used.
  if (cut) {
    co_return Errc::console_not_open;
  }
  co_return init;
}

asio::awaitable<std::error_code> viewerSecurity(net::Connection& conn) {
  if (!co_await readProtocolVersion(conn) || !co_await sent(conn, asio::buffer(kOnlyNone))) {
    co_return Errc::viewer_no_rfb;
  }
  std::uint8_t chosen = 0;
  // The choice must be None, the one type offered; only then is success sent.
  if (!co_await received(conn, asio::buffer(&chosen, 1)) || chosen != kSecurityNone ||
      !co_await sent(conn, asio::buffer(kSecurityOk))) {
    co_return Errc::viewer_no_open_security;
  }
  co_return std::error_code{};
}

// The caller must keep the connection and the bytes behind serverInit alive until this completes,
// as neither is copied here.
asio::awaitable<std::error_code> viewerScreen(net::Connection& conn,
                                              std::span<const std::byte> serverInit) {
  std::uint8_t clientInit = 0;
  // The ClientInit byte is read to keep the stream in step, but its value changes nothing: whether
  // or not the viewer asks to share, it gets the same ServerInit.
  if (!co_await received(conn, asio::buffer(&clientInit, 1)) ||
      !co_await sent(conn, asio::buffer(serverInit.data(), serverInit.size()))) {
    co_return Errc::framebuffer_no_screen;
  }
  co_return std::error_code{};
}

}  // namespace zc::session
