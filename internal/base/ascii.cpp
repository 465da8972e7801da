/*
 * Folds ASCII capitals byte by byte, for whole texts and for prefix tests.
 */
#include "internal/base/ascii.h"

#include <algorithm>

namespace zc::base {

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = asciiLower(c);
  }
  return out;
}

bool startsWithNoCase(std::string_view text, std::string_view lowerPrefix) {
  // The size test must come first: std::equal would read past a shorter text.
  return text.size() >= lowerPrefix.size() &&
         std::equal(lowerPrefix.begin(), lowerPrefix.end(), text.begin(),
                    [](char want, char c) { return want == asciiLower(c); });
}

}  // namespace zc::base
