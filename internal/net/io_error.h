// What can go wrong with bytes on a connection beyond what the system reports: internal causes,
// which the broker tells, if at all, by one of its own sentences.
#pragma once

#include <system_error>
#include <type_traits>

namespace zc::net {

enum class IoErrc {
  short_write = 1,
  timeout,
  truncated,
  line_too_long,
};

const std::error_category& ioCategory() noexcept;
inline std::error_code make_error_code(IoErrc e) noexcept {
  return {static_cast<int>(e), ioCategory()};
}

}  // namespace zc::net

template <> struct std::is_error_code_enum<zc::net::IoErrc> : std::true_type {};
