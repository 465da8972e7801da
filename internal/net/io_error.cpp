/*
 * Gives IoErrc values a category and texts, so that they travel as std::error_code.
 */
#include "internal/net/io_error.h"

#include <string>

namespace zc::net {
namespace {

class IoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "io"; }

  std::string message(int ev) const override {
    switch (static_cast<IoErrc>(ev)) {
    case IoErrc::short_write:
      return "short write";
    case IoErrc::timeout:
      return "i/o timeout";
    case IoErrc::truncated:
      return "unexpected end of stream";
    case IoErrc::line_too_long:
      return "line too long";
    }
    // Reached by values outside the enum, 0 included.
    return "unknown error";
  }
};

}  // namespace

const std::error_category& ioCategory() noexcept {
  // Categories compare by address, so every code must refer to this one object.
  static const IoCategory category;
  return category;
}

}  // namespace zc::net
