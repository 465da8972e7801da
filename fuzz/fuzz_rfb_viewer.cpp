// The server side of the RFB handshake against a viewer's bytes, arriving in pieces: the
// security step, then (when it succeeded) the screen step, as the viewer reader runs them. The
// errors and every byte the broker writes equal what a plain reading of the viewer's bytes gives.
#include <memory>
#include <span>

#include "fuzz/support/check.h"
#include "fuzz/support/script_connection.h"
#include "internal/session/rfb.h"

namespace zc::fuzz {
namespace {

// The ServerInit of a 640x480 true-colour screen named "desk".
const std::string
    kServerInit("\x02\x80\x01\xe0\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\x00\x00\x00"
                "\x00\x00\x00\x04"
                "desk",
                28);

struct Expected {
  Errc security{};
  Errc screen{};
  std::string written;
};

Expected expectedHandshake(std::string_view s) {
  Expected want;
  if (!s.starts_with(session::kProtocolVersion)) {
    want.security = Errc::viewer_no_rfb;
    return want;
  }
  want.written += "\x01\x01";
  if (s.size() < 13 || s[12] != '\x01') {
    want.security = Errc::viewer_no_open_security;
    return want;
  }
  want.written += std::string(4, '\0');
  if (s.size() < 14) {
    want.screen = Errc::framebuffer_no_screen;
    return want;
  }
  want.written += kServerInit;
  return want;
}

struct Outcome {
  std::error_code security;
  std::error_code screen;
};

asio::awaitable<Outcome> viewerSteps(std::shared_ptr<ScriptConnection> conn) {
  Outcome out;
  out.security = co_await session::viewerSecurity(*conn);
  if (!out.security) {
    out.screen = co_await session::viewerScreen(
        *conn, std::as_bytes(std::span(kServerInit.data(), kServerInit.size())));
  }
  co_return out;
}

std::error_code codeOf(zc::Errc e) {
  return e == zc::Errc{} ? std::error_code{} : make_error_code(e);
}

}  // namespace
}  // namespace zc::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zc::fuzz;
  auto input = cutInput(asText(data, size));
  const auto want = expectedHandshake(input.stream);
  auto conn = std::make_shared<ScriptConnection>(std::move(input.pieces));
  const auto got = runTask(viewerSteps(conn));
  ZC_CHECK(got.security == codeOf(want.security));
  ZC_CHECK(got.screen == codeOf(want.screen));
  ZC_CHECK(conn->written() == want.written);
  return 0;
}
