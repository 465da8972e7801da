// The two RFB 3.8 handshakes of a framebuffer console: the client side, once per console, with
// its framebuffer server, and the server side with each viewer. Both speak only the security
// type None. A broken rule is its RfbError; a read or write that fails passes its own error.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include <asio/awaitable.hpp>

#include "internal/base/error.h"
#include "internal/net/connection.h"
#include "internal/net/stop_context.h"

namespace zc::session {

// The rules of both handshakes, one error each, told by the sentence of the step they belong to.
enum class RfbError {
  server_version = 1,
  no_security_types,
  too_many_security_types,
  no_security_none,
  security_failed,
  desktop_name_too_long,
  viewer_version,
  viewer_security_type,
};

const std::error_category& rfbCategory() noexcept;

inline std::error_code make_error_code(RfbError e) noexcept {
  return {static_cast<int>(e), rfbCategory()};
}

// "RFB 003.008" and a line feed: the only version either side accepts, and the one it sends.
inline constexpr std::string_view kProtocolVersion{"RFB 003.008\n"};
// A framebuffer server that has not finished its handshake by then is given up like a failed
// dial, so that a server which accepts and stays silent holds nothing for long.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

// The client side with a framebuffer server, asking to share its display; gives the ServerInit
// (header and desktop name) exactly as the server sent it. kHandshakeTimeout or the end of
// `ctx` closes `conn` and fails the handshake with net::IoErrc::timeout or operation_aborted.
asio::awaitable<Result<std::vector<std::byte>>> handshake(net::StopContextPtr ctx,
                                                          net::ConnectionPtr conn);

// The server side with a viewer, once it has the broker's ProtocolVersion: its version, then
// the security type None.
asio::awaitable<std::error_code> viewerSecurity(net::Connection& conn);
// The viewer's ClientInit, answered with the stored ServerInit.
asio::awaitable<std::error_code> viewerScreen(net::Connection& conn,
                                              std::span<const std::byte> serverInit);

}  // namespace zc::session

template <> struct std::is_error_code_enum<zc::session::RfbError> : std::true_type {};
