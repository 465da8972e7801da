// A plain reference for Unicode White_Space at the ends of UTF-8 text: the encodings of the set,
// matched as bytes. Every encoding begins with a lead byte, so a match at either end is a whole
// character of valid UTF-8, and a stray byte such as a lone 0xA0 never matches.
#pragma once

#include <array>
#include <string_view>

namespace zc::fuzz {

inline constexpr std::array<std::string_view, 25> kWhiteSpace{
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

inline bool startsWithWhiteSpace(std::string_view s) {
  for (auto ws : kWhiteSpace) {
    if (s.starts_with(ws)) {
      return true;
    }
  }
  return false;
}

inline bool endsWithWhiteSpace(std::string_view s) {
  for (auto ws : kWhiteSpace) {
    if (s.ends_with(ws)) {
      return true;
    }
  }
  return false;
}

inline std::string_view trimmed(std::string_view s) {
  for (bool more = true; more;) {
    more = false;
    for (auto ws : kWhiteSpace) {
      if (s.starts_with(ws)) {
        s.remove_prefix(ws.size());
        more = true;
      }
      if (s.ends_with(ws)) {
        s.remove_suffix(ws.size());
        more = true;
      }
    }
  }
  return s;
}

}  // namespace zc::fuzz
