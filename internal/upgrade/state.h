// The state one image of the broker hands to the next across an exec: what it holds open and
// what it knew, written to a file in memory whose descriptor crosses with the rest. A header
// (magic, format, length, checksum) and then records, each with its type and length, so that a
// reader skips a record it does not know.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"
#include "internal/net/listener.h"
#include "internal/session/held.h"

namespace zc::upgrade {

// The format this binary writes: 2 carries consoles and their viewers.
inline constexpr std::uint32_t kStateFormat = 2;
// The formats it reads: its own and the one before it.
inline constexpr std::array<std::uint32_t, 2> kReadableFormats{kStateFormat, 1};

struct State {
  // The admin-site listener, for the address -listen gave.
  net::HeldListener listener;
  std::string address;
  // The control socket, at its path.
  net::HeldListener control;
  std::string controlPath;
  // The control connection whose line asked for the switch, which the new image answers; -1
  // when none did.
  int request = -1;
  // The path the broker was started from, which every later image probes and runs: an image
  // that came back runs a file that may no longer be there.
  std::string binary;
  // Viewer numbers go on from here, so that none is reused.
  std::uint64_t lastViewer = 0;
  // The consoles, viewers and admissions that cross, and how many closed at the switch.
  session::HeldBroker held;
};

enum class StateErrc {
  not_a_state = 1,
  unknown_format,
  truncated,
  bad_checksum,
  bad_record,
};

const std::error_category& stateCategory() noexcept;
inline std::error_code make_error_code(StateErrc e) noexcept {
  return {static_cast<int>(e), stateCategory()};
}

std::string encode(const State& state);
// Checks the header and reads every record it knows.
Result<State> decode(std::string_view bytes);

// Every descriptor that `state` names.
std::vector<int> descriptors(const State& state);

}  // namespace zc::upgrade

template <> struct std::is_error_code_enum<zc::upgrade::StateErrc> : std::true_type {};
