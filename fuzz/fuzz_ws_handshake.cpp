// The agent's response to the WebSocket opening request, arriving in pieces. It is accepted
// exactly when a plain reading of the head accepts it, and refused for the rule that reading
// names; once accepted, every byte behind the head (the first frames) is still there for the
// frame stream, in order.
#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "fuzz/support/check.h"
#include "fuzz/support/script_connection.h"
#include "fuzz/support/white_space.h"
#include "internal/net/buffered_reader.h"
#include "internal/websocket/handshake.h"

namespace zc::fuzz {
namespace {

// The answer to the key of RFC 6455's example.
constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
constexpr std::string_view kAcceptHeader = "sec-websocket-accept:";

bool startsWithLower(std::string_view line, std::string_view lowerPrefix) {
  if (line.size() < lowerPrefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
    const char c = line[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != lowerPrefix[i]) {
      return false;
    }
  }
  return true;
}

// What a plain reading of the head gives: where it ends when it is accepted, else the error.
struct Judged {
  std::error_code error;
  std::size_t headEnd = 0;
};

Judged judgeHead(std::string_view stream) {
  std::size_t at = 0;
  // The next line, or how reading it fails: too long as soon as it passes the limit, else the
  // end of the stream, inside a line or before it.
  auto nextLine = [&](std::string_view& line) -> std::error_code {
    const auto lf = stream.find('\n', at);
    const auto end = lf == std::string_view::npos ? stream.size() : lf + 1;
    if (end - at > websocket::kMaxHeaderLineBytes) {
      return net::IoErrc::line_too_long;
    }
    if (lf == std::string_view::npos) {
      return at == stream.size() ? make_error_code(asio::error::eof)
                                 : make_error_code(net::IoErrc::truncated);
    }
    line = stream.substr(at, end - at);
    at = end;
    return {};
  };
  std::string_view status;
  if (auto ec = nextLine(status)) {
    return {ec};
  }
  if (!status.starts_with("HTTP/1.1 101 ")) {
    return {websocket::Error::bad_status};
  }
  std::optional<std::string_view> accept;
  for (int i = 0; i < websocket::kMaxHeaderLines; ++i) {
    std::string_view line;
    if (auto ec = nextLine(line)) {
      return {ec};
    }
    if (line == "\r\n") {
      if (!accept) {
        return {websocket::Error::no_accept};
      }
      return *accept == kAccept ? Judged{{}, at} : Judged{websocket::Error::bad_accept};
    }
    if (startsWithLower(line, kAcceptHeader)) {
      auto value = line;
      while (value.ends_with('\r') || value.ends_with('\n')) {
        value.remove_suffix(1);
      }
      accept = trimmed(value.substr(kAcceptHeader.size()));
    }
  }
  return {websocket::Error::too_many_header_lines};
}

asio::awaitable<std::error_code> handshakeThenRest(std::shared_ptr<ScriptConnection> conn,
                                                   Judged want, std::string_view stream) {
  net::BufferedReader r(conn);
  const auto got = co_await websocket::readUpgrade(r, kAccept);
  if (!got && !want.error) {
    // What the frame stream reads: the bytes read past the head, then the connection.
    const auto ahead = std::move(r).rest();
    std::string rest(reinterpret_cast<const char*>(ahead.data()), ahead.size());
    for (;;) {
      std::array<char, 4096> buf;
      const auto read = co_await conn->read(asio::buffer(buf));
      rest.append(buf.data(), read.n);
      if (read.ec) {
        ZC_CHECK(read.ec == asio::error::eof);
        break;
      }
    }
    ZC_CHECK(rest == stream.substr(want.headEnd));
  }
  co_return got;
}

}  // namespace
}  // namespace zc::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zc::fuzz;
  auto input = cutInput(asText(data, size));
  const auto want = judgeHead(input.stream);
  auto conn = std::make_shared<ScriptConnection>(std::move(input.pieces));
  ZC_CHECK(runTask(handshakeThenRest(conn, want, input.stream)) == want.error);
  ZC_CHECK(conn->written().empty());
  return 0;
}
