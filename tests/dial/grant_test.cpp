/*
 * Pins down which grant strings are accepted, either as a socket path under a console directory or
 * as an agent URL, and what is read out of them. The lexical path helpers, the console path rule
 * and the loopback rule have tables of their own, beside those for the grant parsers. The cases
 * are plain string checks: no socket is opened and no path has to exist. In the tables for
 * unixGrant and parseGrant, a refusal gives the same error whichever rule was broken.
 */
#include "internal/dial/grant.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zc::dial {
namespace {

// 26 + 26 + 10 + 2 = 64 characters, so the alphabet taken as a whole is itself a token of
// acceptable length.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A token of `n` bytes that walks the whole alphabet.
std::string token(std::size_t n) {
  std::string t;
  for (std::size_t i = 0; i < n; ++i) {
    // The index wraps after 64, so token(128) is the alphabet twice over and token(129) adds one
    // more "A". The tokens on either side of a length limit thus differ in length alone, not in
    // the kind of characters.
    t.push_back(kAlphabet[i % kAlphabet.size()]);
  }
  return t;
}

const std::string kToken = token(32);

TEST(CleanPath, CleansLexically) {
  // A ".." removes the name before it; with none left it is kept in a relative path and dropped at
  // the root. In "abc/def/../../../ghi/jkl/../../../mno" two of the first three cancel abc and def
  // and one stays, then ghi and jkl go the same way and another stays, which gives "../../mno".
  // Three dots are an ordinary name.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"..", ".."},
      {"../..", "../.."},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"//abc//def//", "/abc/def"},
      {"abc/./def/.", "abc/def"},
      {"/./abc", "/abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/../../././../def", "../../def"},
      {"/../a/.../b", "/a/.../b"},
      {"/var/run/zelkovar-oci/.c1", "/var/run/zelkovar-oci/.c1"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(std::string(in));
    EXPECT_EQ(cleanPath(in), want);
  }
}

TEST(RelPath, FindsTheLexicalWay) {
  // Each key is the base and then the target. From "/a/b" to "/a/c/d" the shared part is "/a", so
  // one ".." leaves b and "c/d" follows. Whole elements are compared, so zelkovar-ocix is a
  // sibling of zelkovar-oci and not something inside it. There is no answer when just one side is
  // rooted, or when the base has a ".." that the target does not share, since the name of the
  // directory to go back into is unknown.
  const std::vector<
      std::pair<std::pair<std::string_view, std::string_view>, std::optional<std::string_view>>>
      cases = {
          {{"a/b", "a/b"}, "."},
          {{"a/b/.", "a/b/"}, "."},
          {{"a/b", "a/b/c"}, "c"},
          {{".", "a/b"}, "a/b"},
          {{"/", "/a/b"}, "a/b"},
          {{"/a", "/"}, ".."},
          {{"/a/b", "/"}, "../.."},
          {{"/a/b", "/a/c/d"}, "../c/d"},
          {{"../a", "../b"}, "../b"},
          {{"/var/run/zelkovar-oci", "/var/run/zelkovar-ocix/c1"}, "../zelkovar-ocix/c1"},
          {{"/var/run/zelkovar-oci", "/var/run/zelkovar-oci/a/b"}, "a/b"},
          {{"a", "/a"}, std::nullopt},
          {{"/a", "a"}, std::nullopt},
          {{"..", "a"}, std::nullopt},
          {{"../..", ".."}, std::nullopt},
      };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(std::string(in.first) + " -> " + std::string(in.second));
    const auto rel = relPath(in.first, in.second);
    // Stops the test on a mismatch, so that the result is not dereferenced when it is empty.
    ASSERT_EQ(rel.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*rel, *want);
    }
  }
}

TEST(UnixGrant, AcceptsSocketsStrictlyInsideAConsoleDirectory) {
  struct Case {
    std::string grant;
    bool underOci;
    bool underJail;
  };
  // A path must already be in its clean form: a doubled slash, a "." element or a trailing slash
  // is refused, not repaired. Two dots in a row are refused even inside a name, as in "c1..sock",
  // while the single leading dot of ".c1" is fine. White space, control characters and backslashes
  // are refused too. The directory itself is not a grant, and a longer name that merely starts
  // like it does not match.
  const std::vector<Case> cases = {
      {"/var/run/zelkovar-oci/c1.sock", true, false},
      {"/var/run/zelkovar-jail/j7/console", false, true},
      {"/var/run/zelkovar-oci/a/b/c", true, false},
      {"/var/run/zelkovar-oci/.c1", true, false},
      {"/var/run/zelkovar-oci/c1...", false, false},
      {"/var/run/zelkovar-oci", false, false},
      {"/var/run/zelkovar-jail", false, false},
      {"/var/run/zelkovar-oci/", false, false},
      {"/var/run/zelkovar-oci//c1", false, false},
      {"/var/run/zelkovar-oci/./c1", false, false},
      {"/var/run/zelkovar-oci/c1/.", false, false},
      {"/var/run/zelkovar-oci/c1..sock", false, false},
      {"/var/run/zelkovar-oci/../zelkovar-jail/c1", false, false},
      {"/var/run/zelkovar-ocix/c1", false, false},
      {"/var/run/zelkovar-jail-x/c1", false, false},
      {"/var/run/c1", false, false},
      {"/tmp/c1.sock", false, false},
      {"/", false, false},
      {"", false, false},
      {"var/run/zelkovar-oci/c1", false, false},
      {"/var/run/zelkovar-oci/c 1", false, false},
      {"/var/run/zelkovar-oci/c\t1", false, false},
      {"/var/run/zelkovar-oci/c\\1", false, false},
      {"/var/run/zelkovar-oci/c1\r", false, false},
      {"/var/run/zelkovar-oci/c1\n", false, false},
      {"//127.0.0.1/console/" + kToken, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grant);
    // Each directory is tried alone first, so a path accepted under the wrong one shows up;
    // unixGrant must then accept exactly what one of the two accepts.
    const auto oci = parseUnixGrant(c.grant, kConsoleDirs[0]);
    const auto jail = parseUnixGrant(c.grant, kConsoleDirs[1]);
    EXPECT_EQ(oci.ok(), c.underOci);
    EXPECT_EQ(jail.ok(), c.underJail);
    const auto path = unixGrant(c.grant);
    ASSERT_EQ(path.ok(), c.underOci || c.underJail);
    if (path.ok()) {
      // The accepted path comes back byte for byte as it was granted.
      EXPECT_EQ(path.value(), c.grant);
    } else {
      EXPECT_EQ(path.error(), zc::Errc::console_not_open);
    }
  }
}

// The base, unlike the grant, may be untidy: "//srv/./consoles" is cleaned to "/srv/consoles"
// before the comparison. "/.." cleans to "/", which is refused as a base because every rooted path
// would lie inside it. A base equal to the grant fails as well, since the socket has to be
// strictly inside.
TEST(UnixGrant, BaseIsCleanedAndMustBeARootedDirectory) {
  const std::string_view grant = "/srv/consoles/c1";
  EXPECT_TRUE(parseUnixGrant(grant, "/srv/consoles/").ok());
  EXPECT_TRUE(parseUnixGrant(grant, "//srv/./consoles").ok());
  EXPECT_TRUE(parseUnixGrant(grant, "/srv").ok());
  EXPECT_FALSE(parseUnixGrant(grant, "/").ok());
  EXPECT_FALSE(parseUnixGrant(grant, "/..").ok());
  EXPECT_FALSE(parseUnixGrant(grant, "").ok());
  EXPECT_FALSE(parseUnixGrant(grant, "srv/consoles").ok());
  EXPECT_FALSE(parseUnixGrant(grant, "/srv/consoles/c1").ok());
}

TEST(ParseGrant, AcceptsOnlyAgentUrlsOfTheConsoleShape) {
  const std::string t = kToken;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:8080/console/" + t, true},
      {"http://localhost/console/" + t, true},
      {"http://LocalHost:9000/console/" + t, true},
      {"http://127.8.9.10/console/" + t, true},
      {"http://[::1]:8080/console/" + t, true},
      {"http://[::ffff:127.0.0.1]/console/" + t, true},
      {"http://[127.0.0.1]/console/" + t, false},
      {"http://192.0.2.10/console/" + t, false},
      {"http://0.0.0.0/console/" + t, false},
      {"http://127.0.0.01/console/" + t, false},
      {"http://localhost.example/console/" + t, false},
      {"http://[::1%25lo]/console/" + t, false},
      {"https://192.0.2.10/console/" + t, true},
      {"https://agent.example:8443/console/" + t, true},
      {"https://[2001:db8::5]:8080/console/" + t, true},
      {"HTTPS://192.0.2.10/console/" + t, true},
      {"HtTp://127.0.0.1/console/" + t, true},
      {"ws://127.0.0.1/console/" + t, false},
      {"wss://192.0.2.10/console/" + t, false},
      {"//192.0.2.10/console/" + t, false},
      {"https://192.0.2.10/console/" + token(15), false},
      {"https://192.0.2.10/console/" + token(16), true},
      {"https://192.0.2.10/console/" + token(128), true},
      {"https://192.0.2.10/console/" + token(129), false},
      {"https://192.0.2.10/console/", false},
      {"https://192.0.2.10/console/" + t + "/", false},
      {"https://192.0.2.10/console/" + t + "/x", false},
      {"https://192.0.2.10/console/" + t + ".", false},
      {"https://192.0.2.10/console/" + t + "~", false},
      {"https://192.0.2.10/console/%41" + t, false},
      {"https://192.0.2.10/console%2F" + t, false},
      {"https://192.0.2.10/Console/" + t, false},
      {"https://192.0.2.10/x/../console/" + t, false},
      {"https://192.0.2.10/console/" + t + "?", true},
      {"https://192.0.2.10/console/" + t + "?a=1", false},
      {"https://192.0.2.10/console/" + t + "#", true},
      {"https://192.0.2.10/console/" + t + "#top", false},
      {"https://192.0.2.10/console/" + t + "?#", true},
      {"https://u:p@192.0.2.10/console/" + t, false},
      {"https://@192.0.2.10/console/" + t, false},
      {"https:192.0.2.10/console/" + t, false},
      {"https:/console/" + t, false},
      {"https:///console/" + t, false},
      {"https://:443/console/" + t, false},
      {"https://192.0.2.10:/console/" + t, true},
      {"https://192.0.2.10:x/console/" + t, false},
      {"https://192.0.2.10 /console/" + t, false},
      {"https://192.0.2.10/console/" + t + "\t", false},
      {"https://192.0.2.10\\console/" + t, false},
      {"https://192.0.2.10/console/" + t + "\r\n", false},
      {"var/run/zelkovar-oci/c1", false},
      {"", false},
  };
  for (const auto& [grant, accepted] : cases) {
    SCOPED_TRACE(grant);
    const auto url = parseGrant(grant);
    // The assertion ends the test on a mismatch, so error() is read only from a grant that was
    // refused.
    ASSERT_EQ(url.ok(), accepted);
    if (!accepted) {
      EXPECT_EQ(url.error(), zc::Errc::console_not_open);
    }
  }
}

TEST(ParseGrant, GivesTheAgentDialWhatItNeeds) {
  struct Case {
    std::string grant;
    std::string_view scheme;
    std::string_view hostPort;
    std::string_view hostname;
    std::string_view port;
  };
  // The scheme is lowered, while the host and port stay as written: "00443" is not turned into a
  // number here. hostPort keeps the brackets of an IPv6 address and hostname drops them, so
  // "[::1]:9000" gives "::1" and "9000". Without a port in the URL the port is empty; no default
  // is filled in at this stage.
  const std::vector<Case> cases = {
      {"HTTPS://agent.example/console/" + kToken, "https", "agent.example", "agent.example", ""},
      {"http://127.0.0.1:8080/console/" + kToken, "http", "127.0.0.1:8080", "127.0.0.1", "8080"},
      {"http://[::1]:9000/console/" + kToken, "http", "[::1]:9000", "::1", "9000"},
      {"https://[2001:db8::5]/console/" + kToken, "https", "[2001:db8::5]", "2001:db8::5", ""},
      {"https://h:00443/console/" + kToken, "https", "h:00443", "h", "00443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grant);
    const auto url = parseGrant(c.grant);
    ASSERT_TRUE(url.ok());
    EXPECT_EQ(url.value().scheme, c.scheme);
    EXPECT_EQ(url.value().hostPort, c.hostPort);
    EXPECT_EQ(url.value().hostname, c.hostname);
    EXPECT_EQ(url.value().port, c.port);
    EXPECT_EQ(url.value().path, "/console/" + kToken);
  }
}

TEST(ConsolePath, IsPrefixAndTokenOfTheAlphabet) {
  EXPECT_TRUE(consolePath("/console/" + std::string(kAlphabet)));
  EXPECT_TRUE(consolePath("/console/" + token(16)));
  // The limits are inclusive: 16 and 128 pass, 15 and 129 fail.
  EXPECT_FALSE(consolePath("/console/" + token(15)));
  EXPECT_TRUE(consolePath("/console/" + token(128)));
  EXPECT_FALSE(consolePath("/console/" + token(129)));
  EXPECT_FALSE(consolePath("/console"));
  EXPECT_FALSE(consolePath("/console/"));
  EXPECT_FALSE(consolePath("console/" + kToken));
  EXPECT_FALSE(consolePath("/CONSOLE/" + kToken));
  EXPECT_FALSE(consolePath("/console//" + kToken));
  // Dropping one character and adding the slash keeps the length at 32, so the slash itself is
  // what gets refused.
  EXPECT_FALSE(consolePath("/console/" + kToken.substr(1) + "/"));
  EXPECT_FALSE(consolePath("/console/" + kToken + "\xC3\xA9"));
  EXPECT_FALSE(consolePath("/console/" + kToken + "\xFF"));
  // The zero byte is appended as a counted string, because a literal would end at it and the case
  // would test a valid path.
  EXPECT_FALSE(consolePath("/console/" + kToken + std::string(1, '\0')));
}

TEST(Loopback, KnowsLocalhostAndLoopbackLiteralsOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"LocalHost", true},
      {"localho\xC5\xBFt", true},  // U+017F LONG S folds to "s"
      {"LOCALHO\xC5\xBFT", true},
      {"locaLho\xC5\xBF", false},
      {"localho\xC5t", false},
      {"localhost.", false},
      {"localhost.localdomain", false},
      {"xlocalhost", false},
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"127.255.255.255", true},
      {"128.0.0.1", false},
      {"0.0.0.0", false},
      {"127.0.0.01", false},
      {"0127.0.0.1", false},
      {"127.1", false},
      {"127.0.0.1.", false},
      {"127.0.0.256", false},
      {"::1", true},
      {"0:0:0:0:0:0:0:1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:7f01:203", true},
      {"::ffff:127.0.0.01", false},
      {"::ffff:128.0.0.1", false},
      {"::127.0.0.1", false},
      {"::2", false},
      {"::", false},
      {"::1%lo", false},
      {"[::1]", false},
      {std::string("127.0.0.1\0.evil", 15), false},
      {std::string("localhost\0", 10), false},
      {"", false},
  };
  for (const auto& [host, want] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(loopback(host), want);
  }
}

}  // namespace
}  // namespace zc::dial
