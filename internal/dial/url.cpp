#include "internal/dial/url.h"

#include <algorithm>
#include <cstddef>

#include "internal/base/ascii.h"
#include "internal/dial/ip_literal.h"

namespace zc::dial {
namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (isDigit(c)) {
    return c - '0';
  }
  return (c | 0x20) - 'a' + 10;
}

bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool isUriChar(char c) {
  return isUnreserved(c) || isSubDelim(c) ||
         std::string_view(":/?#[]@%").find(c) != std::string_view::npos;
}

// Every byte is a URI character and every "%" begins an escape of two hex digits.
bool wellFormed(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!isUriChar(s[i])) {
      return false;
    }
    if (s[i] == '%' && (s.size() - i < 3 || !isHex(s[i + 1]) || !isHex(s[i + 2]))) {
      return false;
    }
  }
  return true;
}

// Decodes the escapes of text that wellFormed accepted.
std::string decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Length of the scheme before its ":", or 0 when the reference has none: a scheme is a letter,
// then letters, digits, "+", "-" or ".", and any other byte before the first ":" means the
// reference is relative. nullopt when ":" comes first, which no reference may begin with.
std::optional<std::size_t> schemeLength(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (isAlpha(c)) {
      continue;
    }
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) {
        return 0;
      }
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        return std::nullopt;
      }
      return i;
    }
    return 0;
  }
  return 0;
}

// Fills the user-information flag, host, host name and port from an authority.
bool parseAuthority(std::string_view authority, Url& url) {
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view name;
  std::string_view rest;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    // Only IPv6 goes in brackets: "[127.0.0.1]" is refused along with zones and IPvFuture.
    name = authority.substr(1, close - 1);
    if (const auto address = parseIpLiteral(name); !address || !address->is_v6()) {
      return false;
    }
    rest = authority.substr(close + 1);
  } else {
    const auto colon = std::min(authority.find(':'), authority.size());
    name = authority.substr(0, colon);
    // No escapes: nothing here resolves an internationalized name, and a decoded one could
    // fold to "localhost" without being it.
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return isUnreserved(c) || isSubDelim(c); })) {
      return false;
    }
    rest = authority.substr(colon);
  }
  if (!rest.empty()) {
    if (rest[0] != ':' || !std::all_of(rest.begin() + 1, rest.end(), isDigit)) {
      return false;
    }
    url.port = rest.substr(1);
  }
  url.hostPort = authority;
  url.hostname = name;
  return true;
}

}  // namespace

std::optional<Url> parseUrl(std::string_view ref) {
  if (!wellFormed(ref)) {
    return std::nullopt;
  }
  Url url;
  if (const auto hash = ref.find('#'); hash != std::string_view::npos) {
    url.fragment = decode(ref.substr(hash + 1));
    ref = ref.substr(0, hash);
  }
  const auto schemeLen = schemeLength(ref);
  if (!schemeLen) {
    return std::nullopt;
  }
  if (*schemeLen > 0) {
    url.scheme = base::asciiLower(ref.substr(0, *schemeLen));
    ref.remove_prefix(*schemeLen + 1);
  }
  if (const auto question = ref.find('?'); question != std::string_view::npos) {
    url.rawQuery = ref.substr(question + 1);
    ref = ref.substr(0, question);
  }
  if (!ref.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = ref;
      return url;
    }
    // A colon in the first segment of a relative path would read as a scheme.
    if (ref.substr(0, ref.find('/')).find(':') != std::string_view::npos) {
      return std::nullopt;
    }
  } else if (ref.starts_with("//")) {
    const auto slash = std::min(ref.find('/', 2), ref.size());
    if (!parseAuthority(ref.substr(2, slash - 2), url)) {
      return std::nullopt;
    }
    ref.remove_prefix(slash);
  }
  url.path = decode(ref);
  // Every byte the grammar admits in a path may stand there as written, so the path as written
  // is its escaped form: an escape, even of a letter, stays an escape.
  url.escapedPath = ref;
  return url;
}

}  // namespace zc::dial
