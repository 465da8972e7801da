// The admission line that opens every admin-site connection:
// "<kind> <scope> <name> <grant>\n", turned into four fields or one error.
#pragma once

#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "internal/base/error.h"
#include "internal/net/connection.h"

namespace zc::session {

// The fields of an admission line, in the order the session service takes them.
struct Admission {
  std::string scope;
  std::string kind;
  std::string name;
  std::string grant;
};

// A line cut at its first three blanks; the words view the line. `ok` is false when the line
// has fewer than three blanks, and then the words say nothing.
struct AdmitWords {
  std::string_view first;
  std::string_view second;
  std::string_view third;
  std::string_view rest;
  bool ok = false;
};

// Takes the admission line off `conn`, never a byte past its line feed, so that whatever the
// admin site sent behind it stays in the connection for the viewer's own reader: it peeks at
// what has arrived and takes exactly the line, or reads one byte at a time where it cannot. Sets no
// deadline: the caller bounds it. Any failure is Errc::console_not_named.
asio::awaitable<Result<Admission>> readAdmit(net::Connection& conn);

// Checks a line without its line feed; the fields returned own their bytes.
Result<Admission> parseAdmit(std::string_view line);

AdmitWords splitAdmit(std::string_view line);

// True for exactly "terminal", "jail", "container" and "frame", case included.
bool knownKind(std::string_view kind);

}  // namespace zc::session
