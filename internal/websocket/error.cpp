/*
 * Gives the WebSocket client's rule numbers their texts and a shared error category. The category
 * is built from the text lookup and a function that answers Errc::console_not_open whatever the
 * number.
 */
#include "internal/websocket/error.h"

namespace zc::websocket {
namespace {

// The texts are string literals, so the returned pointer stays valid; a number outside the enum,
// such as 0, gets the last one.
const char* rule(int ev) {
  switch (static_cast<Error>(ev)) {
  case Error::no_random_bytes:
    return "the system's random source gave no bytes";
  case Error::no_digest:
    return "the accept value could not be computed";
  case Error::bad_status:
    return "the agent's status line is not HTTP/1.1 101";
  case Error::too_many_header_lines:
    return "the agent's response head did not end within 64 lines";
  case Error::no_accept:
    return "the agent sent no Sec-WebSocket-Accept";
  case Error::bad_accept:
    return "the agent's Sec-WebSocket-Accept does not answer the key";
  case Error::reserved_bits:
    return "a frame sets a reserved bit";
  case Error::length_64:
    return "a frame uses the 64-bit length form";
  case Error::non_minimal_length:
    return "a frame's 16-bit length is below 126";
  case Error::bad_opcode:
    return "a frame is text or has a reserved opcode";
  case Error::payload_too_big:
    return "a frame's payload is over 65,535 bytes";
  }
  return "unknown websocket error";
}

}  // namespace

const std::error_category& websocketCategory() noexcept {
  // Built on the first call and shared, since error categories compare by address.
  static const RuleCategory category("websocket", rule, [](int) { return Errc::console_not_open; });
  return category;
}

}  // namespace zc::websocket
