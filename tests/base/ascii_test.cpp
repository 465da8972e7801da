/*
 * Checks the ASCII-only case handling of asciiLower and startsWithNoCase, mainly at the edges of
 * the letter range and on UTF-8 bytes.
 */
#include "internal/base/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zc::base {
namespace {

TEST(AsciiTest, OnlyAsciiCapitalsChangeCase) {
  // The bytes either side of A-Z, and bytes of UTF-8 sequences, stay as they are.
  EXPECT_EQ(asciiLower(std::string_view("@AZ[`az{")), "@az[`az{");
  EXPECT_EQ(asciiLower(std::string_view("\xC5\xBF\xC3\x80K")), "\xC5\xBF\xC3\x80k");
  EXPECT_EQ(asciiLower(std::string_view("")), "");
}

TEST(AsciiTest, StartsWithNoCaseComparesThePrefixOnly) {
  struct Case {
    std::string text;
    std::string lowerPrefix;
    bool want;
  };
  // The last pair differs only in bit 0x20, like the two cases of an ASCII letter, so folding by
  // that bit alone would match it. A text one character short of the prefix must fail, not read
  // past its end.
  const std::vector<Case> cases = {
      {"Sec-WebSocket-Accept: x", "sec-websocket-accept:", true},
      {"SEC-WEBSOCKET-ACCEPT:", "sec-websocket-accept:", true},
      {"sec-websocket-accep", "sec-websocket-accept:", false},
      {"sec_websocket-accept:", "sec-websocket-accept:", false},
      {"anything", "", true},
      {"\xC3\x80", "\xC3\xA0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(startsWithNoCase(c.text, c.lowerPrefix), c.want);
  }
}

}  // namespace
}  // namespace zc::base
