// The client side of the RFB handshake against a framebuffer server's bytes, arriving in
// pieces. The outcome (the stored ServerInit, or the rule or read that failed) and every byte
// the broker writes equal what a plain step-by-step reading of the server's bytes gives.
#include <memory>

#include "fuzz/support/check.h"
#include "fuzz/support/script_connection.h"
#include "internal/session/framebuffer/rfb.h"

namespace zc::fuzz {
namespace {

struct Expected {
  std::error_code error;  // none when the handshake succeeds
  std::string serverInit;
  std::string written;
};

Expected expectedHandshake(std::string_view s) {
  using session::RfbError;
  Expected want;
  std::size_t at = 0;
  // The next n bytes, or how reading them fails: the end of the stream before the first of
  // them, a truncation after it.
  auto take = [&](std::size_t n, std::string_view& out) -> std::error_code {
    if (s.size() - at < n) {
      return at == s.size() ? make_error_code(asio::error::eof)
                            : make_error_code(net::IoErrc::truncated);
    }
    out = s.substr(at, n);
    at += n;
    return {};
  };
  const auto refuse = [&](std::error_code ec) {
    want.error = ec;
    return want;
  };
  std::string_view version, count, types, result, header, name;
  if (auto ec = take(12, version)) {
    return refuse(ec);
  }
  if (version != session::kProtocolVersion) {
    return refuse(RfbError::server_version);
  }
  want.written += session::kProtocolVersion;
  if (auto ec = take(1, count)) {
    return refuse(ec);
  }
  const auto n = static_cast<unsigned char>(count[0]);
  if (n == 0) {
    return refuse(RfbError::no_security_types);
  }
  if (n > 32) {
    return refuse(RfbError::too_many_security_types);
  }
  if (auto ec = take(n, types)) {
    return refuse(ec);
  }
  if (types.find('\x01') == std::string_view::npos) {
    return refuse(RfbError::no_security_none);
  }
  want.written += '\x01';
  if (auto ec = take(4, result)) {
    return refuse(ec);
  }
  if (result != std::string_view("\0\0\0\0", 4)) {
    return refuse(RfbError::security_failed);
  }
  want.written += '\x01';
  if (auto ec = take(24, header)) {
    return refuse(ec);
  }
  std::uint32_t length = 0;
  for (std::size_t i = 20; i < 24; ++i) {
    length = length << 8 | static_cast<unsigned char>(header[i]);
  }
  if (length > 256) {
    return refuse(RfbError::desktop_name_too_long);
  }
  if (auto ec = take(length, name)) {
    return refuse(ec);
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
  if (!want.error) {
    ZC_CHECK(got.ok());
    const auto& init = got.value();
    ZC_CHECK(std::string_view(reinterpret_cast<const char*>(init.data()), init.size()) ==
             want.serverInit);
  } else {
    ZC_CHECK(got.error() == want.error);
  }
  ZC_CHECK(conn->written() == want.written);
  return 0;
}
