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

// Writes `state` to a file in memory and executes `path` with `argv` and this environment, plus
// kStateVariable; only that file and the descriptors `state` names cross. Returns only when the
// exec failed, with every descriptor as it was before.
std::error_code executeWith(const std::string& path, char** argv, const State& state);

// The state an earlier image handed over, when the environment names one: read, checked, and
// its variable removed; every descriptor from 3 up that it does not name is closed, and those it
// names are closed on exec again. On error every descriptor from 3 up is closed. Nothing when
// this process was started afresh.
std::optional<Result<State>> takeInheritedState();

}  // namespace zc::upgrade
