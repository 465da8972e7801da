/*
 * Gives the UpgradeErrc numbers an error category with readable text. make_error_code pairs a
 * number with the shared category object here, so the resulting std::error_code can be compared
 * and printed.
 */
#include "internal/upgrade/upgrade_error.h"

#include <string>

namespace zc::upgrade {
namespace {

class UpgradeCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "upgrade"; }

  std::string message(int ev) const override {
    switch (static_cast<UpgradeErrc>(ev)) {
    case UpgradeErrc::not_permitted:
      return "not permitted";
    case UpgradeErrc::unknown_request:
      return "unknown request";
    case UpgradeErrc::unknown_protocol:
      return "unknown protocol";
    case UpgradeErrc::busy:
      return "an upgrade is under way";
    case UpgradeErrc::probe_failed:
      return "the new binary failed";
    case UpgradeErrc::probe_timeout:
      return "the new binary did not answer in time";
    case UpgradeErrc::format_unread:
      return "the new binary reads no state format of this one";
    }
    // Reached by a number outside the enum, such as 0 or 8.
    return "unknown error";
  }
};

}  // namespace

const std::error_category& upgradeCategory() noexcept {
  // Error categories compare by address, so one object must serve every code.
  static const UpgradeCategory category;
  return category;
}

}  // namespace zc::upgrade
