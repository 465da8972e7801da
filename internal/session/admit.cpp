#include "internal/session/admit.h"

#include <cstddef>

#include <asio/buffer.hpp>

#include "internal/net/white_space.h"

namespace zc::session {

namespace {

// The reader holds at most this many bytes, so a line before its LF has at most 1023.
constexpr std::size_t kLineBufferBytes = 1024;
constexpr std::size_t kLineStartBytes = 64;
constexpr std::size_t kFieldBytes = 256;

// Cuts `text` at its first blank into what comes before it and what comes after it.
bool cutAtBlank(std::string_view text, std::string_view& before, std::string_view& after) {
  const auto blank = text.find(' ');
  if (blank == std::string_view::npos) {
    return false;
  }
  before = text.substr(0, blank);
  after = text.substr(blank + 1);
  return true;
}

}  // namespace

asio::awaitable<Result<Admission>> readAdmit(net::Connection& conn) {
  std::string line;
  line.reserve(kLineStartBytes);
  char byte = 0;
  for (;;) {
    // Checked before each read: a peer that never sends LF gives up 1024 bytes and no more.
    if (line.size() == kLineBufferBytes) {
      co_return Errc::console_not_named;
    }
    // A byte already there is taken at once; only a wait goes through the event loop.
    auto got = conn.TryRead(asio::buffer(&byte, 1));
    while (got.ec == asio::error::would_block || (got.n == 0 && !got.ec)) {
      got = co_await conn.Read(asio::buffer(&byte, 1));
    }
    // A byte that arrives with an error is still a byte; the error shows at the next read.
    if (got.n == 0) {
      co_return Errc::console_not_named;
    }
    if (byte == '\n') {
      co_return parseAdmit(line);
    }
    if (byte == '\r') {
      co_return Errc::console_not_named;
    }
    line.push_back(byte);
  }
}

Result<Admission> parseAdmit(std::string_view line) {
  const auto words = splitAdmit(line);
  if (!words.ok || !knownKind(words.first)) {
    return Errc::console_not_named;
  }
  const auto kind = words.first;
  const auto scope = words.second;
  const auto name = words.third;
  const auto grant = words.rest;
  if (scope.empty() || name.empty() || grant.empty() ||
      net::trimWhiteSpace(grant).size() != grant.size()) {
    return Errc::console_not_named;
  }
  if (scope.size() > kFieldBytes || name.size() > kFieldBytes || grant.size() > kFieldBytes) {
    return Errc::console_not_named;
  }
  return Admission{std::string(scope), std::string(kind), std::string(name), std::string(grant)};
}

AdmitWords splitAdmit(std::string_view line) {
  AdmitWords words;
  std::string_view rest;
  words.ok = cutAtBlank(line, words.first, rest) && cutAtBlank(rest, words.second, rest) &&
             cutAtBlank(rest, words.third, words.rest);
  return words;
}

bool knownKind(std::string_view kind) {
  return kind == "terminal" || kind == "jail" || kind == "container" || kind == "frame";
}

}  // namespace zc::session
