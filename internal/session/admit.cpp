#include "internal/session/admit.h"

#include <array>
#include <cstddef>

#include <asio/buffer.hpp>

#include "internal/base/white_space.h"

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

// How many of the `n` bytes at `bytes` to take: up to and including the first LF or CR.
std::size_t lineEnd(const char* bytes, std::size_t n) {
  const auto end = std::string_view(bytes, n).find_first_of("\n\r");
  return end == std::string_view::npos ? n : end + 1;
}

}  // namespace

asio::awaitable<Result<Admission>> readAdmit(net::Connection& conn) {
  std::string line;
  line.reserve(kLineStartBytes);
  co_return co_await readAdmit(conn, line);
}

asio::awaitable<Result<Admission>> readAdmit(net::Connection& conn, std::string& line) {
  std::array<char, kLineBufferBytes> got;
  for (;;) {
    // Checked before each read: a peer that never sends LF gives up 1024 bytes and no more.
    if (line.size() >= kLineBufferBytes) {
      co_return AdmitError::line_too_long;
    }
    // Whatever has arrived is looked at first, and taken up to its first LF or CR and no
    // further; when nothing has, or the connection cannot show it, one byte is read, waiting.
    const auto room = asio::buffer(got.data(), kLineBufferBytes - line.size());
    const auto seen = conn.tryPeek(room);
    auto took = seen.n > 0 ? conn.tryRead(asio::buffer(room, lineEnd(got.data(), seen.n)))
                           : conn.tryRead(asio::buffer(got.data(), 1));
    while (took.ec == asio::error::would_block || (took.n == 0 && !took.ec)) {
      co_await conn.waitReadable();
      took = conn.tryRead(asio::buffer(got.data(), 1));
      if (took.ec == asio::error::would_block && !conn.waitsForReadiness()) {
        // A connection that cannot try reads waits inside its read.
        took = co_await conn.read(asio::buffer(got.data(), 1));
      }
    }
    // A byte that arrives with an error is still a byte; the error shows at the next read.
    if (took.n == 0) {
      co_return took.ec;
    }
    for (const char byte : std::string_view(got.data(), took.n)) {
      if (byte == '\n') {
        co_return parseAdmit(line);
      }
      if (byte == '\r') {
        co_return AdmitError::carriage_return;
      }
      line.push_back(byte);
    }
  }
}

Result<Admission> parseAdmit(std::string_view line) {
  const auto words = splitAdmit(line);
  if (!words.ok) {
    return AdmitError::too_few_blanks;
  }
  const auto kind = parseKind(words.first);
  if (!kind) {
    return AdmitError::unknown_kind;
  }
  const auto scope = words.second;
  const auto name = words.third;
  const auto grant = words.rest;
  if (scope.empty() || name.empty() || grant.empty()) {
    return AdmitError::empty_field;
  }
  if (base::trimWhiteSpace(grant).size() != grant.size()) {
    return AdmitError::grant_white_space;
  }
  if (scope.size() > kFieldBytes || name.size() > kFieldBytes || grant.size() > kFieldBytes) {
    return AdmitError::field_too_long;
  }
  return Admission{std::string(scope), *kind, std::string(name), std::string(grant)};
}

AdmitWords splitAdmit(std::string_view line) {
  AdmitWords words;
  std::string_view rest;
  words.ok = cutAtBlank(line, words.first, rest) && cutAtBlank(rest, words.second, rest) &&
             cutAtBlank(rest, words.third, words.rest);
  return words;
}

namespace {

const char* rule(int ev) {
  switch (static_cast<AdmitError>(ev)) {
  case AdmitError::line_too_long:
    return "the admission line has no line feed within 1024 bytes";
  case AdmitError::carriage_return:
    return "the admission line holds a carriage return";
  case AdmitError::too_few_blanks:
    return "the admission line has fewer than three blanks";
  case AdmitError::unknown_kind:
    return "the admission line names no known kind";
  case AdmitError::empty_field:
    return "the admission line has an empty scope, name or grant";
  case AdmitError::grant_white_space:
    return "the grant begins or ends with white space";
  case AdmitError::field_too_long:
    return "a scope, name or grant is over 256 bytes";
  }
  return "unknown admission error";
}

}  // namespace

const std::error_category& admitCategory() noexcept {
  static const RuleCategory category("admission", rule,
                                     [](int) { return Errc::console_not_named; });
  return category;
}

}  // namespace zc::session
