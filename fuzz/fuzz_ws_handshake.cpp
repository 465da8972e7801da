// The agent's response to the WebSocket opening request, arriving in pieces. It is accepted
// exactly when a plain reading of the head accepts it, and then every byte behind the head (the
// first frames) is still there for the frame stream, in order.
#include <algorithm>
#include <memory>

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

// Where the head ends, if a plain reading accepts it.
std::optional<std::size_t> acceptedHead(std::string_view stream) {
  std::size_t at = 0;
  auto nextLine = [&]() -> std::optional<std::string_view> {
    const auto lf = stream.find('\n', at);
    if (lf == std::string_view::npos || lf + 1 - at > websocket::kMaxHeaderLineBytes) {
      return std::nullopt;
    }
    const auto line = stream.substr(at, lf + 1 - at);
    at = lf + 1;
    return line;
  };
  const auto status = nextLine();
  if (!status || !status->starts_with("HTTP/1.1 101 ")) {
    return std::nullopt;
  }
  std::string_view accept;
  for (int i = 0; i < websocket::kMaxHeaderLines; ++i) {
    auto line = nextLine();
    if (!line) {
      return std::nullopt;
    }
    if (*line == "\r\n") {
      return accept == kAccept ? std::optional(at) : std::nullopt;
    }
    if (startsWithLower(*line, kAcceptHeader)) {
      auto value = *line;
      while (value.ends_with('\r') || value.ends_with('\n')) {
        value.remove_suffix(1);
      }
      accept = trimmed(value.substr(kAcceptHeader.size()));
    }
  }
  return std::nullopt;
}

asio::awaitable<bool> handshakeThenRest(std::shared_ptr<ScriptConnection> conn,
                                        std::optional<std::size_t> headEnd,
                                        std::string_view stream) {
  net::BufferedReader r(conn);
  const bool accepted = !co_await websocket::readUpgrade(r, kAccept);
  ZC_CHECK(accepted == headEnd.has_value());
  if (accepted) {
    const auto behind = stream.substr(*headEnd);
    std::string rest(behind.size(), '\0');
    const auto got = co_await r.readExactly(asio::buffer(rest));
    ZC_CHECK(!got.ec);
    ZC_CHECK(rest == behind);
    char more = 0;
    const auto end = co_await r.readExactly(asio::buffer(&more, 1));
    ZC_CHECK(end.ec == asio::error::eof);
  }
  co_return accepted;
}

}  // namespace
}  // namespace zc::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zc::fuzz;
  auto input = cutInput(asText(data, size));
  const auto headEnd = acceptedHead(input.stream);
  auto conn = std::make_shared<ScriptConnection>(std::move(input.pieces));
  runTask(handshakeThenRest(conn, headEnd, input.stream));
  ZC_CHECK(conn->written().empty());
  return 0;
}
