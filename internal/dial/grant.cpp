#include "internal/dial/grant.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "internal/base/ascii.h"
#include "internal/dial/ip_literal.h"

namespace zc::dial {
namespace {

constexpr std::string_view kConsolePrefix = "/console/";
constexpr std::size_t kTokenMinBytes = 16;
constexpr std::size_t kTokenMaxBytes = 128;

// Bytes that no grant may hold, of either form.
bool hasRefusedByte(std::string_view grant) {
  return grant.find_first_of(std::string_view(" \t\r\n\\")) != std::string_view::npos;
}

bool tokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// "localhost" under simple case folding. Apart from ASCII case, the one character that folds
// to one of its letters is U+017F LATIN SMALL LETTER LONG S, which folds to "s".
bool isLocalhost(std::string_view host) {
  constexpr std::string_view kLongS = "\xC5\xBF";
  std::size_t i = 0;
  for (const char want : std::string_view("localhost")) {
    if (i < host.size() && base::asciiLower(host[i]) == want) {
      ++i;
    } else if (want == 's' && host.substr(i).starts_with(kLongS)) {
      i += kLongS.size();
    } else {
      return false;
    }
  }
  return i == host.size();
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // Where ".." elements can no longer be taken back: after the root, or after leading "..".
  std::size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    // An empty element and a "." element go.
    if (path[r] == '/' || (path[r] == '.' && (r + 1 == n || path[r + 1] == '/'))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Drop the last element and the "/" before it.
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') {
          --w;
        }
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) {
          out.push_back('/');
        }
        out += "..";
        dotdot = out.size();
      }
    } else {
      if (out.size() != (rooted ? 1U : 0U)) {
        out.push_back('/');
      }
      for (; r < n && path[r] != '/'; ++r) {
        out.push_back(path[r]);
      }
    }
  }
  return out.empty() ? "." : out;
}

std::optional<std::string> relPath(std::string_view basePath, std::string_view targetPath) {
  std::string base = cleanPath(basePath);
  const std::string target = cleanPath(targetPath);
  if (target == base) {
    return ".";
  }
  if (base == ".") {
    base.clear();
  }
  if (base.starts_with('/') != target.starts_with('/')) {
    return std::nullopt;
  }
  const std::string_view b(base);
  const std::string_view t(target);
  // Walk both to their first differing elements, b[b0, bi) and t[t0, ti).
  std::size_t b0 = 0;
  std::size_t bi = 0;
  std::size_t t0 = 0;
  std::size_t ti = 0;
  for (;;) {
    while (bi < b.size() && b[bi] != '/') {
      ++bi;
    }
    while (ti < t.size() && t[ti] != '/') {
      ++ti;
    }
    if (t.substr(t0, ti - t0) != b.substr(b0, bi - b0)) {
      break;
    }
    if (bi < b.size()) {
      ++bi;
    }
    if (ti < t.size()) {
      ++ti;
    }
    b0 = bi;
    t0 = ti;
  }
  if (b.substr(b0, bi - b0) == "..") {
    return std::nullopt;
  }
  if (b0 == b.size()) {
    return std::string(t.substr(t0));
  }
  // Climb out of every element of the base that is left, then go down into the target.
  std::string rel = "..";
  for (auto c : b.substr(b0)) {
    if (c == '/') {
      rel += "/..";
    }
  }
  if (t0 != t.size()) {
    rel += '/';
    rel += t.substr(t0);
  }
  return rel;
}

zc::Result<std::string> parseUnixGrant(std::string_view grant, std::string_view base) {
  if (!grant.starts_with('/')) {
    return zc::Errc::console_not_open;
  }
  // A plain substring test: a name with two dots in a row goes too.
  if (grant.find("..") != std::string_view::npos) {
    return zc::Errc::console_not_open;
  }
  if (hasRefusedByte(grant)) {
    return zc::Errc::console_not_open;
  }
  if (cleanPath(grant) != grant) {
    return zc::Errc::console_not_open;
  }
  const std::string cleanBase = cleanPath(base);
  if (!cleanBase.starts_with('/') || cleanBase == "/") {
    return zc::Errc::console_not_open;
  }
  const auto rel = relPath(cleanBase, grant);
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../") || rel->starts_with('/')) {
    return zc::Errc::console_not_open;
  }
  return std::string(grant);
}

zc::Result<std::string> unixGrant(std::string_view grant) {
  for (const auto dir : kConsoleDirs) {
    if (auto path = parseUnixGrant(grant, dir)) {
      return path;
    }
  }
  return zc::Errc::console_not_open;
}

zc::Result<Url> parseGrant(std::string_view grant) {
  if (grant.empty()) {
    return zc::Errc::console_not_open;
  }
  if (hasRefusedByte(grant)) {
    return zc::Errc::console_not_open;
  }
  auto parsed = parseUrl(grant);
  if (!parsed) {
    return zc::Errc::console_not_open;
  }
  Url& url = *parsed;
  if (url.userinfo) {
    return zc::Errc::console_not_open;
  }
  if (!url.rawQuery.empty()) {
    return zc::Errc::console_not_open;
  }
  if (!url.fragment.empty()) {
    return zc::Errc::console_not_open;
  }
  if (!url.opaque.empty()) {
    return zc::Errc::console_not_open;
  }
  if (url.hostname.empty()) {
    return zc::Errc::console_not_open;
  }
  // Any escape in the path, even of a letter, is refused.
  if (url.escapedPath != url.path) {
    return zc::Errc::console_not_open;
  }
  if (!consolePath(url.path)) {
    return zc::Errc::console_not_open;
  }
  // Plain "http" only where the traffic never leaves the host.
  if (url.scheme == "https" || (url.scheme == "http" && loopback(url.hostname))) {
    return std::move(url);
  }
  return zc::Errc::console_not_open;
}

bool consolePath(std::string_view path) {
  if (!path.starts_with(kConsolePrefix)) {
    return false;
  }
  const auto token = path.substr(kConsolePrefix.size());
  if (token.size() < kTokenMinBytes || token.size() > kTokenMaxBytes) {
    return false;
  }
  // "/" and every byte of a multi-byte or broken UTF-8 sequence fall outside the alphabet.
  return std::all_of(token.begin(), token.end(), tokenChar);
}

bool loopback(std::string_view host) {
  if (isLocalhost(host)) {
    return true;
  }
  const auto address = parseIpLiteral(host);
  return address && isLoopbackAddress(*address);
}

}  // namespace zc::dial
