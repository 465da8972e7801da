// The admission line that opens every admin-site connection:
// "<kind> <scope> <name> <grant>\n", turned into four fields or one error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "internal/base/error.h"
#include "internal/net/connection.h"
#include "internal/session/console.h"

namespace zc::session {

// The rules of the admission line, one error each. The broker answers every one of them only by
// closing the connection; each is told as "that console was not named".
enum class AdmitError {
  line_too_long = 1,
  carriage_return,
  too_few_blanks,
  unknown_kind,
  empty_field,
  grant_white_space,
  field_too_long,
};

const std::error_category& admitCategory() noexcept;

inline std::error_code make_error_code(AdmitError e) noexcept {
  return {static_cast<int>(e), admitCategory()};
}

// An admission line, parsed once: the broker, the service and the consoles take it as it is.
struct Admission {
  Admission(std::string scopeIn, ConsoleKind kindIn, std::string nameIn, std::string grantIn)
      : scope(std::move(scopeIn)), kind(kindIn), name(std::move(nameIn)), grant(std::move(grantIn)),
        key(resourceKey(kind, scope, name)) {}

  std::string scope;
  ConsoleKind kind;
  std::string name;
  std::string grant;
  // The console's key, of the three fields before the grant.
  std::string key;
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
// deadline: the caller bounds it. A broken rule is its AdmitError; a read that fails before the
// line feed (the end of the stream, the caller's deadline) passes its own error.
// `line` holds what was taken so far (at the start, what an earlier image of the broker took)
// and grows as bytes are taken. Where the connection can say, it waits for input without
// reading, so that whenever the reader waits, every byte of the line is in `line` or in the
// connection: a line cut short by an upgrade crosses with its connection.
asio::awaitable<Result<Admission>> readAdmit(net::Connection& conn, std::string& line);
asio::awaitable<Result<Admission>> readAdmit(net::Connection& conn);

// Checks a line without its line feed, rule by rule in the order of AdmitError; the fields
// returned own their bytes.
Result<Admission> parseAdmit(std::string_view line);

AdmitWords splitAdmit(std::string_view line);

}  // namespace zc::session

template <> struct std::is_error_code_enum<zc::session::AdmitError> : std::true_type {};
