// Unicode White_Space at the ends of UTF-8 text.
#pragma once

#include <string_view>

namespace zc::base {

// `text` without the White_Space characters at either end. Only valid UTF-8 encodings count:
// a byte that is not part of one, such as a lone 0xA0, is never white space.
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace zc::base
