// The switch itself: one image of the broker executes the next in its own place, same process,
// and hands it what it holds open and the state that says what each descriptor is.
#pragma once

#include <optional>
#include <string>
#include <system_error>

#include "internal/base/error.h"
#include "internal/upgrade/state.h"

namespace zc::upgrade {

// Names the descriptor of the state, in the next image's environment.
inline constexpr const char* kStateVariable = "ZELKOVAR_CONSOLE_STATE";
// "BINARY:STATE": the binary of the image before and the state it wrote, which the next image
// goes back to if it cannot restore.
inline constexpr const char* kBackVariable = "ZELKOVAR_CONSOLE_BACK";
// Why the image that came back was sent back: its restore failed there.
inline constexpr const char* kReturnedVariable = "ZELKOVAR_CONSOLE_RETURNED";

// Writes `state` to a file in memory and executes `path` with `argv` and this environment, plus
// kStateVariable and kBackVariable, which names `binary` (this image's own, opened at its
// start); only those two files and the descriptors `state` names cross. Returns only when the
// exec failed, with every descriptor as it was before.
std::error_code executeWith(const std::string& path, char** argv, const State& state, int binary);

// What an earlier image handed over.
struct Inherited {
  Result<State> state;
  // Set when a later image could not restore the state and came back to this binary: why.
  std::string returned;
};

// The state an earlier image handed over, when the environment names one: read, checked, and
// its variables removed; every descriptor from 3 up that it does not name is closed, and those
// it names are closed on exec again. A state this binary cannot read is sent back to the image
// before, if there was one: executed with `argv` and its own state, it returns only if that
// failed. On error every descriptor from 3 up is closed. Nothing when this process was started
// afresh.
std::optional<Inherited> takeInheritedState(char** argv);

}  // namespace zc::upgrade
