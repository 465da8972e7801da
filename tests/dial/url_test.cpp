/*
 * Checks that parseUrl splits a reference into its parts, or gives nothing when the reference
 * breaks the grammar. The first table compares every part of each result, so text that lands in
 * the wrong part is caught on both sides. It deliberately admits references that are no use as
 * grants, such as relative paths and foreign schemes, because parsing comes before any judgement
 * of the URL. The second table holds strings that must fail as a whole, with no partial result.
 */
#include "internal/dial/url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace zc::dial {
namespace {

// The rows fill these fields by position, so a field added or moved here means changing each row.
// A part that is absent is expected to be empty.
struct Parts {
  std::string_view ref;
  std::string_view scheme;
  bool userinfo;
  std::string_view hostPort;
  std::string_view hostname;
  std::string_view port;
  std::string_view path;
  // The path before decoding. "/a%2Fb%41" here goes with "/a/bA" in path, where an escaped slash
  // can no longer be told from a real one.
  std::string_view escapedPath;
  std::string_view rawQuery;
  std::string_view fragment;
  // What follows the scheme when no slash comes after the colon; host and path are then empty.
  std::string_view opaque;
};

TEST(ParseUrl, SplitsAReferenceIntoItsParts) {
  // The fragment is cut off at the first "#", and then the query at the first "?". So "/a?b?c#d#e"
  // gives "b?c" and "d#e", and in "/a#b?c" the "?" belongs to the fragment. User information ends
  // at the last "@" before the path, which makes h the host of "a@b@h:1". "localhost:8080" reads
  // as a scheme with opaque text, but in "a/b:c" the slash comes before the colon, so there is no
  // scheme.
  const std::vector<Parts> cases = {
      {"HTTPS://[2001:db8::5]:8080/console/a?x=1#top", "https", false, "[2001:db8::5]:8080",
       "2001:db8::5", "8080", "/console/a", "/console/a", "x=1", "top", ""},
      {"http://127.0.0.1/p", "http", false, "127.0.0.1", "127.0.0.1", "", "/p", "/p", "", "", ""},
      {"http://LocalHost:9000", "http", false, "LocalHost:9000", "LocalHost", "9000", "", "", "",
       "", ""},
      // An empty port is no port; the host keeps its ":" as written.
      {"http://h:/p", "http", false, "h:", "h", "", "/p", "/p", "", "", ""},
      {"https://u:pw@h/p", "https", true, "h", "h", "", "/p", "/p", "", "", ""},
      {"https://@h/p", "https", true, "h", "h", "", "/p", "/p", "", "", ""},
      {"https://a@b@h:1/p", "https", true, "h:1", "h", "1", "/p", "/p", "", "", ""},
      {"https:///console/x", "https", false, "", "", "", "/console/x", "/console/x", "", "", ""},
      // The escaped form keeps an escape even where it was not needed.
      {"http://h/a%2Fb%41", "http", false, "h", "h", "", "/a/bA", "/a%2Fb%41", "", "", ""},
      {"http://h/a?b?c#d#e", "http", false, "h", "h", "", "/a", "/a", "b?c", "d#e", ""},
      {"http://h/a#b?c", "http", false, "h", "h", "", "/a", "/a", "", "b?c", ""},
      {"http://h/a#%41", "http", false, "h", "h", "", "/a", "/a", "", "A", ""},
      {"http://h/a?#", "http", false, "h", "h", "", "/a", "/a", "", "", ""},
      {"https:192.0.2.10/console/x", "https", false, "", "", "", "", "", "", "",
       "192.0.2.10/console/x"},
      {"localhost:8080/console/x?q", "localhost", false, "", "", "", "", "", "q", "",
       "8080/console/x"},
      {"https:/console/x", "https", false, "", "", "", "/console/x", "/console/x", "", "", ""},
      {"var/run/zelkovar-oci/c1", "", false, "", "", "", "var/run/zelkovar-oci/c1",
       "var/run/zelkovar-oci/c1", "", "", ""},
      {"//h:7/p", "", false, "h:7", "h", "7", "/p", "/p", "", "", ""},
      {"a/b:c", "", false, "", "", "", "a/b:c", "a/b:c", "", "", ""},
      {"", "", false, "", "", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    const auto url = parseUrl(c.ref);
    // The optional is dereferenced below, so an empty one has to stop the test here.
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->userinfo, c.userinfo);
    EXPECT_EQ(url->hostPort, c.hostPort);
    EXPECT_EQ(url->hostname, c.hostname);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->escapedPath, c.escapedPath);
    EXPECT_EQ(url->rawQuery, c.rawQuery);
    EXPECT_EQ(url->fragment, c.fragment);
    EXPECT_EQ(url->opaque, c.opaque);
  }
}

TEST(ParseUrl, RefusesWhatTheGrammarDoesNotAdmit) {
  // Broken escapes are refused in the query as well, although the query is handed out undecoded.
  // "1a:b" fails both ways: a scheme must begin with a letter, and the first segment of a relative
  // path may not hold a colon. The counted view of 11 bytes keeps the final zero byte, which a
  // plain literal would lose.
  const std::vector<std::string_view> refused = {
      "http://[127.0.0.1]/p",  // IPv4 in brackets
      "http://[::1%25lo]/p",   // zone
      "http://[v1.x]/p",       // IPvFuture
      "http://[localhost]/p",
      "http://[::1/p",    // unclosed
      "http://[::1]x/p",  // junk after the bracket
      "http://h:8a/p",    // port not digits
      "http://h:-1/p",
      "http://a:1:2/p",    // a second colon
      "http://ho%41st/p",  // escape in a host name
      "http://[::1]:+1/p",
      "http://h/%zz",  // broken escapes, in every part
      "http://h/%4",
      "http://h/%",
      "http://h/p?%g0",
      "http://h/p#%",
      ":foo",  // ":" before any scheme
      "1a:b",  // a colon in the first segment of a relative path
      "_x:y",
      "http://h^/p",
      "http://h/p{q}",
      "http://h/p\"",
      "http://h/\xC5\xBF",  // non-ASCII
      "http://h/p\x7F",
      std::string_view("http://h/p\0", 11),
      "http://h /p",
  };
  for (const auto ref : refused) {
    SCOPED_TRACE(std::string(ref));
    EXPECT_FALSE(parseUrl(ref).has_value());
  }
}

}  // namespace
}  // namespace zc::dial
