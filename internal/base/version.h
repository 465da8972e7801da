// The broker's version, as -version prints it and an upgrade answers it.
#pragma once

#include <string_view>

namespace zc {

inline constexpr std::string_view kVersion = "0.1.0";

}  // namespace zc
