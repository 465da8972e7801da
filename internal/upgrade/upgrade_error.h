// Why an upgrade was refused or failed: the reason its answer line gives.
#pragma once

#include <system_error>
#include <type_traits>

namespace zc::upgrade {

enum class UpgradeErrc {
  not_permitted = 1,
  unknown_request,
  unknown_protocol,
  busy,
  probe_failed,
  probe_timeout,
  format_unread,
};

const std::error_category& upgradeCategory() noexcept;
inline std::error_code make_error_code(UpgradeErrc e) noexcept {
  return {static_cast<int>(e), upgradeCategory()};
}

}  // namespace zc::upgrade

template <> struct std::is_error_code_enum<zc::upgrade::UpgradeErrc> : std::true_type {};
