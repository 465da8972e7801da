// The rules of the WebSocket client, one error each: the opening handshake's response, and the
// frames read from the agent or written to it. Opening a console tells every one of them as
// "the console is not open"; failures of the connection underneath pass unchanged.
#pragma once

#include <system_error>
#include <type_traits>

#include "internal/base/error.h"

namespace zc::websocket {

enum class Error {
  no_random_bytes = 1,
  no_digest,
  bad_status,
  too_many_header_lines,
  no_accept,
  bad_accept,
  reserved_bits,
  length_64,
  non_minimal_length,
  bad_opcode,
  payload_too_big,
};

const std::error_category& websocketCategory() noexcept;

inline std::error_code make_error_code(Error e) noexcept {
  return {static_cast<int>(e), websocketCategory()};
}

}  // namespace zc::websocket

template <> struct std::is_error_code_enum<zc::websocket::Error> : std::true_type {};
