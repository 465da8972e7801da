/*
 * Runs both sides of the RFB handshake as coroutines, one message at a time, each returning at the
 * first step that fails. With the framebuffer server, handshake puts a time limit around
 * clientSteps and yields the ServerInit bytes. With a viewer, viewerSecurity comes first and
 * viewerScreen after it succeeds, answering with those stored bytes. Progress lives only in the
 * coroutine frames, so handshakes on different connections do not touch each other. The error
 * category at the end turns a broken rule into a sentence and a broader Errc.
 */
#include "internal/session/framebuffer/rfb.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "internal/net/io.h"
#include "internal/net/open_guard.h"

namespace zc::session {
namespace {

// Width, height, pixel format, then the big-endian length of the desktop name at offset 20.
constexpr std::size_t kServerInitHeader = 24;
constexpr std::size_t kNameLengthAt = 20;
// Checked before the buffer grows, since the announced length is 32 bits wide and chosen by the
// server. The largest ServerInit kept is thus 24 + 256 = 280 bytes.
constexpr std::uint32_t kMaxDesktopName = 256;
// Also the size of the array in clientSteps that receives the types. The count is one byte and
// could say 255, so it has to be checked before that read.
constexpr std::uint8_t kMaxSecurityTypes = 32;
constexpr std::uint8_t kSecurityNone = 1;
// ClientInit: share the display with the server's other clients.
constexpr std::uint8_t kSharedFlag = 1;
// Offered to a viewer: one security type, None.
constexpr std::array<std::uint8_t, 2> kOnlyNone{1, kSecurityNone};
constexpr std::array<std::uint8_t, 4> kSecurityOk{};

// One step's bytes in full; a failure passes unchanged.
asio::awaitable<std::error_code> receive(net::Connection& conn, asio::mutable_buffer buf) {
  co_return (co_await net::readExactly(conn, buf)).ec;
}

// Both sides use this; `mismatch` lets the caller say whether the server or the viewer broke the
// rule.
asio::awaitable<std::error_code> readProtocolVersion(net::Connection& conn, RfbError mismatch) {
  std::array<char, kProtocolVersion.size()> version;
  if (auto ec = co_await receive(conn, asio::buffer(version))) {
    co_return ec;
  }
  if (std::string_view(version.data(), version.size()) != kProtocolVersion) {
    co_return mismatch;
  }
  co_return std::error_code{};
}

// The ServerInit header and the desktop name it announces.
asio::awaitable<Result<std::vector<std::byte>>> readServerInit(net::Connection& conn) {
  std::vector<std::byte> init(kServerInitHeader);
  if (auto ec = co_await receive(conn, asio::buffer(init))) {
    co_return ec;
  }
  std::uint32_t nameLength = 0;
  // Most significant byte first: 00 00 01 00 gives 256, which still passes, and 00 00 01 01 gives
  // 257, which is refused.
  for (std::size_t i = kNameLengthAt; i < kServerInitHeader; ++i) {
    nameLength = nameLength << 8 | std::to_integer<std::uint32_t>(init[i]);
  }
  if (nameLength > kMaxDesktopName) {
    co_return RfbError::desktop_name_too_long;
  }
  // Resizing keeps the header but may move the storage, so the address for the name is taken only
  // afterwards. A name of 5 bytes makes 29 in all.
  init.resize(kServerInitHeader + nameLength);
  if (auto ec = co_await receive(conn, asio::buffer(init.data() + kServerInitHeader, nameLength))) {
    co_return ec;
  }
  co_return std::move(init);
}

// Has no time limit of its own: a silent server would hold it at a read until the guard in
// handshake closes the connection.
asio::awaitable<Result<std::vector<std::byte>>> clientSteps(net::Connection& conn) {
  if (auto ec = co_await readProtocolVersion(conn, RfbError::server_version)) {
    co_return ec;
  }
  if (auto ec = co_await net::writeAll(conn, asio::buffer(kProtocolVersion))) {
    co_return ec;
  }
  std::uint8_t count = 0;
  if (auto ec = co_await receive(conn, asio::buffer(&count, 1))) {
    co_return ec;
  }
  // A count of 0 comes with a reason text, which nobody would read.
  if (count == 0) {
    co_return RfbError::no_security_types;
  }
  if (count > kMaxSecurityTypes) {
    co_return RfbError::too_many_security_types;
  }
  std::array<std::uint8_t, kMaxSecurityTypes> types{};
  if (auto ec = co_await receive(conn, asio::buffer(types.data(), count))) {
    co_return ec;
  }
  // Only the first `count` entries came from the server, so "not found" is the end of that part,
  // not of the array.
  if (std::find(types.begin(), types.begin() + count, kSecurityNone) == types.begin() + count) {
    co_return RfbError::no_security_none;
  }
  if (auto ec = co_await net::writeAll(conn, asio::buffer(&kSecurityNone, 1))) {
    co_return ec;
  }
  std::array<std::uint8_t, 4> result{};
  if (auto ec = co_await receive(conn, asio::buffer(result))) {
    co_return ec;
  }
  if (result != kSecurityOk) {
    co_return RfbError::security_failed;
  }
  if (auto ec = co_await net::writeAll(conn, asio::buffer(&kSharedFlag, 1))) {
    co_return ec;
  }
  co_return co_await readServerInit(conn);
}

const char* rule(int ev) {
  switch (static_cast<RfbError>(ev)) {
  case RfbError::server_version:
    return "the framebuffer's ProtocolVersion is not RFB 003.008";
  case RfbError::no_security_types:
    return "the framebuffer offered no security type";
  case RfbError::too_many_security_types:
    return "the framebuffer offered more than 32 security types";
  case RfbError::no_security_none:
    return "the framebuffer does not offer the security type None";
  case RfbError::security_failed:
    return "the framebuffer's SecurityResult is not OK";
  case RfbError::desktop_name_too_long:
    return "the framebuffer's desktop name is over 256 bytes";
  case RfbError::viewer_version:
    return "the viewer's ProtocolVersion is not RFB 003.008";
  case RfbError::viewer_security_type:
    return "the viewer chose a security type other than None";
  }
  return "unknown RFB error";
}

// Coarser than rule: both faults in the number of security types become one Errc. A value outside
// the enum falls through to the last return.
Errc toldAs(int ev) {
  switch (static_cast<RfbError>(ev)) {
  case RfbError::server_version:
    return Errc::framebuffer_no_rfb;
  case RfbError::no_security_types:
  case RfbError::too_many_security_types:
    return Errc::framebuffer_refused;
  case RfbError::no_security_none:
    return Errc::framebuffer_no_open_security;
  case RfbError::security_failed:
    return Errc::framebuffer_rejected;
  case RfbError::desktop_name_too_long:
    return Errc::framebuffer_no_screen;
  case RfbError::viewer_version:
    return Errc::viewer_no_rfb;
  case RfbError::viewer_security_type:
    return Errc::viewer_no_open_security;
  }
  return Errc::console_not_open;
}

}  // namespace

// The guard closes the connection to make a pending read or write fail, which brings clientSteps
// back here. `cut` is declared before the guard, whose callback refers to it, and so outlives it.
// After any other failure the connection is left for the caller to close.
asio::awaitable<Result<std::vector<std::byte>>> handshake(net::StopContextPtr ctx,
                                                          net::ConnectionPtr conn) {
  const auto ex = co_await asio::this_coro::executor;
  bool cut = false;
  net::OpenGuard guard(ex, ctx, kHandshakeTimeout, [&cut, conn] {
    cut = true;
    conn->close();
  });
  auto init = co_await clientSteps(*conn);
  // Whatever the steps made of a connection closed under them, it cannot be used.
  if (cut) {
    co_return guard.expired() ? make_error_code(net::IoErrc::timeout)
                              : make_error_code(asio::error::operation_aborted);
  }
  co_return init;
}

// Error codes compare categories by address, so there must be just this one object.
const std::error_category& rfbCategory() noexcept {
  static const RuleCategory category("rfb", rule, toldAs);
  return category;
}

asio::awaitable<std::error_code> viewerSecurity(net::Connection& conn) {
  if (auto ec = co_await readProtocolVersion(conn, RfbError::viewer_version)) {
    co_return ec;
  }
  if (auto ec = co_await net::writeAll(conn, asio::buffer(kOnlyNone))) {
    co_return ec;
  }
  std::uint8_t chosen = 0;
  if (auto ec = co_await receive(conn, asio::buffer(&chosen, 1))) {
    co_return ec;
  }
  if (chosen != kSecurityNone) {
    co_return RfbError::viewer_security_type;
  }
  co_return co_await net::writeAll(conn, asio::buffer(kSecurityOk));
}

// The ClientInit byte is read to keep the message order, but its value is ignored: a viewer asking
// for exclusive use does not push others out. `serverInit` is only a view, so the caller keeps the
// bytes alive until the write is done.
asio::awaitable<std::error_code> viewerScreen(net::Connection& conn,
                                              std::span<const std::byte> serverInit) {
  std::uint8_t clientInit = 0;
  if (auto ec = co_await receive(conn, asio::buffer(&clientInit, 1))) {
    co_return ec;
  }
  co_return co_await net::writeAll(conn, asio::buffer(serverInit.data(), serverInit.size()));
}

}  // namespace zc::session
