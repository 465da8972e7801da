// A narrow URI-reference parser for agent grants: the grammar of RFC 3986 restricted to what a
// grant can sensibly hold (ASCII only, hosts that are a plain name or an IP literal). Pure: no
// I/O, and no name is ever resolved.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zc::dial {

// The parts of a URI reference. Absent parts are empty.
struct Url {
  std::string scheme;       // lower case; empty for a relative reference
  bool userinfo = false;    // the authority held "@", even with nothing before it
  std::string hostPort;     // the authority after any user information, as written: a name, an IP
                            // literal or a bracketed IPv6 literal, then ":" and the port if given
  std::string hostname;     // the host without the port and without brackets
  std::string port;         // the digits after the host's ":", as written
  std::string path;         // percent-escapes decoded
  std::string escapedPath;  // the path in its escaped form
  std::string rawQuery;     // after the first "?", undecoded
  std::string fragment;     // after the first "#", decoded
  std::string opaque;       // what follows "scheme:" when it is neither "//" nor a rooted path
};

// Parses `ref`; nullopt when it is not a URI reference of the narrow grammar: a byte outside the
// URI character set (controls, space, non-ASCII, and the likes of "\" or "{"), a broken
// percent-escape, a ":" before any scheme, a bracketed host that is not an IPv6 address, a host
// name with bytes other than unreserved and sub-delimiters, or a port that is not digits.
std::optional<Url> parseUrl(std::string_view ref);

}  // namespace zc::dial
