// The server side of the RFB handshake against a viewer's bytes, arriving in pieces: the
// security step, then (when it succeeded) the screen step, as the viewer reader runs them. The
// errors (the rule or the read that failed) and every byte the broker writes equal what a plain
// reading of the viewer's bytes gives.
#include <memory>
#include <span>

#include "fuzz/support/check.h"
#include "fuzz/support/script_connection.h"
#include "internal/session/framebuffer/rfb.h"

namespace zc::fuzz {
namespace {

// The ServerInit of a 640x480 true-colour screen named "desk".
const std::string
    kServerInit("\x02\x80\x01\xe0\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\x00\x00\x00"
                "\x00\x00\x00\x04"
                "desk",
                28);

struct Expected {
  std::error_code security;
  std::error_code screen;
  std::string written;
};

Expected expectedHandshake(std::string_view s) {
  using session::RfbError;
  Expected want;
  const auto version = session::kProtocolVersion.size();
  if (s.size() < version) {
    want.security =
        s.empty() ? make_error_code(asio::error::eof) : make_error_code(net::IoErrc::truncated);
    return want;
  }
  if (s.substr(0, version) != session::kProtocolVersion) {
    want.security = RfbError::viewer_version;
    return want;
  }
  want.written += "\x01\x01";
  if (s.size() == version) {
    want.security = asio::error::eof;
    return want;
  }
  if (s[version] != '\x01') {
    want.security = RfbError::viewer_security_type;
    return want;
  }
  want.written += std::string(4, '\0');
  if (s.size() == version + 1) {
    want.screen = asio::error::eof;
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

}  // namespace
}  // namespace zc::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zc::fuzz;
  auto input = cutInput(asText(data, size));
  const auto want = expectedHandshake(input.stream);
  auto conn = std::make_shared<ScriptConnection>(std::move(input.pieces));
  const auto got = runTask(viewerSteps(conn));
  ZC_CHECK(got.security == want.security);
  ZC_CHECK(got.screen == want.screen);
  ZC_CHECK(conn->written() == want.written);
  return 0;
}
