/*
 * Gives the broker's error numbers their fixed sentences through one shared category, which the
 * header's make_error_code and sentence() attach to the values they build.
 */
#include "internal/base/error.h"

#include <string>

namespace zc {
namespace {

class BrokerCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zelkovar"; }

  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
    case Errc::console_not_open:
      return "the console is not open";
    case Errc::console_not_named:
      return "that console was not named";
    case Errc::not_a_framebuffer:
      return "that console is not a framebuffer";
    case Errc::not_a_terminal:
      return "that console is not a terminal";
    case Errc::framebuffer_no_rfb:
      return "the framebuffer did not offer RFB";
    case Errc::framebuffer_refused:
      return "the framebuffer refused the console";
    case Errc::framebuffer_no_open_security:
      return "the framebuffer has no open security type";
    case Errc::framebuffer_rejected:
      return "the framebuffer rejected the console";
    case Errc::framebuffer_no_screen:
      return "the framebuffer did not offer a screen";
    case Errc::viewer_no_rfb:
      return "the viewer did not offer RFB";
    case Errc::viewer_no_open_security:
      return "the viewer did not select an open security type";
    }
    // Reached for 0 or any other number outside the enum; without a default label, compilers can
    // warn when a new Errc has no case.
    return "unknown error";
  }
};

}  // namespace

const std::error_category& brokerCategory() noexcept {
  // Categories compare by address, so codes and conditions match only if they share this one
  // object, built on the first call.
  static const BrokerCategory category;
  return category;
}

}  // namespace zc
