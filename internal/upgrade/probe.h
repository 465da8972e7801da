// The probe of a new binary before the broker executes it in its own place: run with
// kProbeVariable set, a binary prints the state formats it reads and exits.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/awaitable.hpp>

namespace zc::upgrade {

inline constexpr const char* kProbeVariable = "ZELKOVAR_CONSOLE_PROBE";
// How long a probed binary has to answer and exit.
inline constexpr std::chrono::seconds kProbeLimit{5};

// The line a probed binary prints: "formats" and each format it reads.
std::string probeAnswer();

// Whether the binary at `path` runs and reads this binary's state format: no error if so, the
// system's error if it cannot be run at all, else an UpgradeErrc.
asio::awaitable<std::error_code> probe(std::string path);

// Whether `answer`, a probed binary's output, names this binary's state format.
bool readsOurFormat(std::string_view answer);

}  // namespace zc::upgrade
