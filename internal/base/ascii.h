// ASCII letter case, for the protocol texts that ignore it (schemes, header names, host names).
#pragma once

#include <string>
#include <string_view>

namespace zc::base {

// `c` in lower case if it is an ASCII capital; any other byte as it is.
constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string asciiLower(std::string_view text);

// True if `text` begins with `lowerPrefix` (given in lower case) in any ASCII letter case.
bool startsWithNoCase(std::string_view text, std::string_view lowerPrefix);

}  // namespace zc::base
