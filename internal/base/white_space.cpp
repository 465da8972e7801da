#include "internal/base/white_space.h"

namespace zc::base {
namespace {

// The UTF-8 encodings of the Unicode White_Space characters. Each is a whole, valid sequence
// that starts with a lead byte, so a text begins (ends) with one exactly when its first (last)
// character decodes to that white space.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

}  // namespace

std::string_view trimWhiteSpace(std::string_view text) {
  for (bool cut = true; cut;) {
    cut = false;
    for (const auto ws : kWhiteSpace) {
      if (text.starts_with(ws)) {
        text.remove_prefix(ws.size());
        cut = true;
      }
      if (text.ends_with(ws)) {
        text.remove_suffix(ws.size());
        cut = true;
      }
    }
  }
  return text;
}

}  // namespace zc::base
