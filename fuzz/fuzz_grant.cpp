// Grants and the URL grammar under them. A Unix grant is accepted exactly when a plain reading
// puts it strictly inside a console socket directory, clean; an agent URL that is accepted has
// the shape the dial relies on, and the URL made again from its parts is accepted the same.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "fuzz/support/check.h"
#include "internal/dial/grant.h"
#include "internal/dial/url.h"

namespace zc::fuzz {
namespace {

constexpr std::string_view kRefused = " \t\r\n\\";

// The plain reading that unixGrant is held to. Two dots in a row are refused anywhere, even inside
// a name such as "a..b".
bool insideConsoleDir(std::string_view grant) {
  if (grant.find("..") != std::string_view::npos ||
      grant.find_first_of(kRefused) != std::string_view::npos) {
    return false;
  }
  for (auto dir : dial::kConsoleDirs) {
    // The slash right after the directory keeps out a sibling that shares its prefix, as "/x/ab"
    // does with "/x/a"; the size test keeps out the directory itself, with or without a final
    // slash.
    if (!grant.starts_with(dir) || grant.size() <= dir.size() + 1 || grant[dir.size()] != '/') {
      continue;
    }
    // Every element below the directory is a name: not empty, not ".".
    bool clean = true;
    std::string_view rest = grant.substr(dir.size() + 1);
    for (;;) {
      const auto slash = rest.find('/');
      // Without a further slash this takes all of rest. Both "a//b" and "a/" yield an empty
      // element, so neither is clean.
      const auto element = rest.substr(0, slash);
      clean = clean && !element.empty() && element != ".";
      if (slash == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(slash + 1);
    }
    if (clean) {
      return true;
    }
  }
  return false;
}

bool isToken(std::string_view s) {
  return s.size() >= 16 && s.size() <= 128 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
         });
}

bool loopbackHost(const std::string& host) {
  std::string lower = host;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "localhost") {
    return true;
  }
  in_addr v4{};
  in6_addr v6{};
  // inet_pton stops at a zero byte, so a host with one inside would be judged only by the part
  // before it.
  if (host.find('\0') == std::string::npos && inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  if (host.find('\0') == std::string::npos && inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return IN6_IS_ADDR_LOOPBACK(&v6) ||
           (std::equal(mapped, mapped + 12, v6.s6_addr) && v6.s6_addr[12] == 127);
  }
  return false;
}

bool uriByte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

void checkAgentUrl(std::string_view grant, const dial::Url& url) {
  ZC_CHECK(url.scheme == "http" || url.scheme == "https");
  ZC_CHECK(!url.userinfo && url.rawQuery.empty() && url.fragment.empty() && url.opaque.empty());
  // The prefix is 9 characters long. The token must run to the end of the path, as isToken admits
  // no slash.
  ZC_CHECK(url.path.starts_with("/console/") && isToken(url.path.substr(9)));
  ZC_CHECK(url.escapedPath == url.path);
  ZC_CHECK(!url.hostname.empty());
  ZC_CHECK(
      std::all_of(url.port.begin(), url.port.end(), [](char c) { return c >= '0' && c <= '9'; }));
  // hostname holds an IPv6 address without its brackets and hostPort with them: "::1" and port
  // "80" make "[::1]:80".
  const std::string bare =
      url.hostname.find(':') != std::string::npos ? "[" + url.hostname + "]" : url.hostname;
  // An empty port may still have its colon in hostPort, as in "localhost:", so both forms pass.
  ZC_CHECK(url.hostPort == (url.port.empty() ? bare : bare + ":" + url.port) ||
           url.hostPort == bare + ":");
  ZC_CHECK(url.scheme == "https" || loopbackHost(url.hostname));
  ZC_CHECK(grant.find_first_of(kRefused) == std::string_view::npos);
  ZC_CHECK(!grant.starts_with('/'));

  // Parsing the rebuilt URL must give the same parts, which shows that none of them depended on
  // text the parts fail to carry.
  const auto again = dial::parseGrant(url.scheme + "://" + url.hostPort + url.escapedPath);
  ZC_CHECK(again.ok());
  ZC_CHECK(again.value().scheme == url.scheme && again.value().hostPort == url.hostPort &&
           again.value().hostname == url.hostname && again.value().port == url.port &&
           again.value().path == url.path);
}

}  // namespace
}  // namespace zc::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zc;
  using namespace zc::fuzz;
  const auto grant = asText(data, size);

  const auto socket = dial::unixGrant(grant);
  // The comparison goes both ways: refusing a good path fails here just as accepting a bad one
  // does.
  ZC_CHECK(socket.ok() == insideConsoleDir(grant));
  if (socket) {
    ZC_CHECK(socket.value() == grant);
  }

  if (const auto url = dial::parseUrl(grant)) {
    ZC_CHECK(std::all_of(grant.begin(), grant.end(), uriByte));
    ZC_CHECK(std::none_of(url->scheme.begin(), url->scheme.end(),
                          [](char c) { return c >= 'A' && c <= 'Z'; }));
    ZC_CHECK(std::all_of(url->port.begin(), url->port.end(),
                         [](char c) { return c >= '0' && c <= '9'; }));
  }
  const auto agent = dial::parseGrant(grant);
  if (agent) {
    checkAgentUrl(grant, agent.value());
  }
  // A grant that read as both would mean something different depending on which parser was asked
  // first.
  ZC_CHECK(!(socket.ok() && agent.ok()));
  return 0;
}
