// The admission line reader, through a real socket that the line arrives on in pieces. Whatever
// the pieces, the reader gives the fields a plain reading of the line gives, or refuses for the
// same rule; and when it accepts, every byte behind the line feed is still in the socket for the
// next reader.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

#include <asio/local/connect_pair.hpp>

#include "fuzz/support/check.h"
#include "fuzz/support/white_space.h"
#include "internal/net/stream_connection.h"
#include "internal/session/admit.h"

namespace zc::fuzz {
namespace {

constexpr std::size_t kMaxTaken = 1024;
constexpr std::size_t kMaxField = 256;

// What the line should give, read byte by byte as the admin site sent it: its fields, or the
// rule that refuses it (the end of the stream when the admin site stops short of a line feed).
struct Expected {
  std::error_code error;
  std::size_t lineEnd = 0;  // where the line feed is
  std::optional<session::Admission> fields;
};

Expected expectedAdmission(std::string_view stream) {
  using session::AdmitError;
  Expected want;
  const auto end = stream.find_first_of("\r\n");
  if (std::min(end, stream.size()) >= kMaxTaken) {
    want.error = AdmitError::line_too_long;
    return want;
  }
  if (end == std::string_view::npos) {
    want.error = asio::error::eof;
    return want;
  }
  if (stream[end] == '\r') {
    want.error = AdmitError::carriage_return;
    return want;
  }
  const auto line = stream.substr(0, end);
  std::array<std::string_view, 4> words;
  std::string_view rest = line;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto blank = rest.find(' ');
    if (blank == std::string_view::npos) {
      want.error = AdmitError::too_few_blanks;
      return want;
    }
    words[i] = rest.substr(0, blank);
    rest.remove_prefix(blank + 1);
  }
  words[3] = rest;
  const auto kind = words[0];
  if (kind != "terminal" && kind != "jail" && kind != "container" && kind != "frame") {
    want.error = AdmitError::unknown_kind;
    return want;
  }
  if (words[1].empty() || words[2].empty() || words[3].empty()) {
    want.error = AdmitError::empty_field;
    return want;
  }
  if (startsWithWhiteSpace(words[3]) || endsWithWhiteSpace(words[3])) {
    want.error = AdmitError::grant_white_space;
    return want;
  }
  if (words[1].size() > kMaxField || words[2].size() > kMaxField || words[3].size() > kMaxField) {
    want.error = AdmitError::field_too_long;
    return want;
  }
  want.lineEnd = end;
  want.fields.emplace(std::string(words[1]), *session::parseKind(kind), std::string(words[2]),
                      std::string(words[3]));
  return want;
}

// Everything still waiting in the socket, without waiting for more.
std::string leftIn(int fd) {
  std::string left;
  std::array<char, 4096> buf;
  for (;;) {
    const auto n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) {
      return left;
    }
    left.append(buf.data(), static_cast<std::size_t>(n));
  }
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ZC_CHECK(n > 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace
}  // namespace zc::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zc;
  using namespace zc::fuzz;
  const auto input = cutInput(asText(data, size));
  auto& io = loop();
  asio::local::stream_protocol::socket ours(io), site(io);
  asio::local::connect_pair(ours, site);
  auto broker = net::makeConnection(std::move(ours));
  const int brokerFd =
      std::static_pointer_cast<net::UnixConnection>(broker)->stream().native_handle();

  std::optional<Result<session::Admission>> got;
  spawnInto(io, session::readAdmit(*broker), got);
  // Each piece arrives once the reader has taken all it could of the pieces before it.
  std::string sent;
  for (const auto& piece : input.pieces) {
    io.poll();
    io.restart();
    if (got) {
      break;
    }
    sendAll(site.native_handle(), piece);
    sent += piece;
  }
  io.poll();
  io.restart();
  if (!got) {
    std::error_code ignored;
    site.shutdown(asio::socket_base::shutdown_send, ignored);
    io.run();
  }
  ZC_CHECK(got.has_value());

  const auto want = expectedAdmission(input.stream);
  const auto left = leftIn(brokerFd);
  ZC_CHECK(got->error() == want.error);
  if (!want.error) {
    const auto& fields = got->value();
    ZC_CHECK(fields.scope == want.fields->scope);
    ZC_CHECK(fields.kind == want.fields->kind);
    ZC_CHECK(fields.name == want.fields->name);
    ZC_CHECK(fields.grant == want.fields->grant);
    ZC_CHECK(fields.key == want.fields->key);
    ZC_CHECK(left == std::string_view(sent).substr(want.lineEnd + 1));
  } else {
    ZC_CHECK(sent.size() - left.size() <= kMaxTaken);
  }
  return 0;
}
