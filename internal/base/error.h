// The broker's errors: values carrying one fixed sentence each. A layer whose peers follow rules
// (the admission line, the WebSocket handshake and frames, RFB) names each broken rule with an
// error of its own, and tells it at the edge by one of these sentences.
#pragma once

#include <string>
#include <system_error>
#include <type_traits>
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
};

const std::error_category& brokerCategory() noexcept;

inline std::error_code make_error_code(Errc e) noexcept {
  return {static_cast<int>(e), brokerCategory()};
}

// What every error told as `e`'s sentence compares equal to: `e` itself, and each rule error
// that its layer tells so.
inline std::error_condition sentence(Errc e) noexcept {
  return {static_cast<int>(e), brokerCategory()};
}

// The category of one layer's rule errors: `what` says which rule a value names, `toldAs` the
// sentence the layer tells it by, which is the value's default error condition.
class RuleCategory final : public std::error_category {
 public:
  using What = const char* (*)(int);
  using ToldAs = Errc (*)(int);

  RuleCategory(const char* name, What what, ToldAs toldAs) noexcept
      : name_(name), what_(what), toldAs_(toldAs) {}

  const char* name() const noexcept override { return name_; }
  std::string message(int ev) const override { return what_(ev); }
  std::error_condition default_error_condition(int ev) const noexcept override {
    return sentence(toldAs_(ev));
  }

 private:
  const char* name_;
  What what_;
  ToldAs toldAs_;
};

// An enum of errors: Errc, or one layer's rules.
template <class E>
concept ErrorEnum = std::is_error_code_enum_v<E>;

// A value or the error that took its place.
template <class T> class Result {
 public:
  Result(T value) : v_(std::move(value)) {}                       // NOLINT: implicit by design
  Result(std::error_code ec) : v_(ec) {}                          // NOLINT: implicit by design
  template <ErrorEnum E> Result(E e) : v_(std::error_code(e)) {}  // NOLINT: implicit by design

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
