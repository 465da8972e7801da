// The client side of the RFB handshake against a framebuffer server's bytes, arriving in
// pieces. The outcome (the stored ServerInit or the error) and every byte the broker writes
// equal what a plain step-by-step reading of the server's bytes gives.
#include <memory>

#include "fuzz/support/check.h"
#include "fuzz/support/script_connection.h"
#include "internal/session/rfb.h"

namespace zc::fuzz {
namespace {

struct Expected {
  Errc error{};  // none when the handshake succeeds
  std::string serverInit;
  std::string written;
};

Expected expectedHandshake(std::string_view s) {
  Expected want;
  std::size_t at = 0;
  auto take = [&](std::size_t n, std::string_view& out) {
    if (s.size() - at < n) {
      return false;
    }
    out = s.substr(at, n);
    at += n;
    return true;
  };
  std::string_view version, count, types, result, header, name;
  if (!take(12, version) || version != session::kProtocolVersion) {
    want.error = Errc::framebuffer_no_rfb;
    return want;
  }
  want.written += session::kProtocolVersion;
  if (!take(1, count) || count[0] == 0 || static_cast<unsigned char>(count[0]) > 32 ||
      !take(static_cast<unsigned char>(count[0]), types)) {
    want.error = Errc::framebuffer_refused;
    return want;
  }
  if (types.find('\x01') == std::string_view::npos) {
    want.error = Errc::framebuffer_no_open_security;
    return want;
  }
  want.written += '\x01';
  if (!take(4, result) || result != std::string_view("\0\0\0\0", 4)) {
    want.error = Errc::framebuffer_rejected;
    return want;
  }
  want.written += '\x01';
  if (!take(24, header)) {
    want.error = Errc::framebuffer_no_screen;
    return want;
  }
  std::uint32_t length = 0;
  for (std::size_t i = 20; i < 24; ++i) {
    length = length << 8 | static_cast<unsigned char>(header[i]);
  }
  if (length > 256 || !take(length, name)) {
    want.error = Errc::framebuffer_no_screen;
    return want;
  }
  want.serverInit = std::string(header) + std::string(name);
  return want;
}

}  // namespace
}  // namespace zc::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zc;
  using namespace zc::fuzz;
  auto input = cutInput(asText(data, size));
  const auto want = expectedHandshake(input.stream);
  auto conn = std::make_shared<ScriptConnection>(std::move(input.pieces));
  const auto got = runTask(session::handshake(nullptr, conn));
  if (want.error == Errc{}) {
    ZC_CHECK(got.ok());
    const auto& init = got.value();
    ZC_CHECK(std::string_view(reinterpret_cast<const char*>(init.data()), init.size()) ==
             want.serverInit);
  } else {
    ZC_CHECK(got.error() == make_error_code(want.error));
  }
  ZC_CHECK(conn->written() == want.written);
  return 0;
}
