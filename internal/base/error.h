// The broker's errors: values carrying one fixed sentence each.
#pragma once

#include <system_error>
#include <utility>
#include <variant>

namespace zc {

enum class Errc {
  console_not_open = 1,
  console_not_named,
  not_a_framebuffer,
  not_a_terminal,
  framebuffer_no_rfb,
  framebuffer_refused,
  framebuffer_no_open_security,
  framebuffer_rejected,
  framebuffer_no_screen,
  viewer_no_rfb,
  viewer_no_open_security,
  short_write,
  timeout,
  truncated,
};

const std::error_category& brokerCategory() noexcept;

inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), brokerCategory()};
}

// A value or the error that took its place.
template <class T> class Result {
 public:
  Result(T value) : v_(std::move(value)) {}   // NOLINT: implicit by design
  Result(std::error_code ec) : v_(ec) {}      // NOLINT: implicit by design
  Result(Errc e) : v_(make_error_code(e)) {}  // NOLINT: implicit by design

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  std::error_code error() const noexcept { return ok() ? std::error_code{} : std::get<1>(v_); }

 private:
  std::variant<T, std::error_code> v_;
};

}  // namespace zc

template <> struct std::is_error_code_enum<zc::Errc> : std::true_type {};
