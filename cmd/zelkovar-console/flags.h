// The command line of the broker: two flags, parsed the way Go's standard flag package parses
// them with ExitOnError, down to the bytes of its complaints and usage text. Pure: no I/O.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zc::cmd {

// The broker's only configuration.
struct Flags {
  bool version = false;
  std::string listen = "127.0.0.1:9752";
};

// What parsing decided. When exitStatus is set the process must write `errText` to standard
// error and exit with that status (0 for a help request, 2 for a bad command line); otherwise
// run with `flags` (errText empty).
struct FlagParse {
  Flags flags;
  std::optional<int> exitStatus;
  std::string errText;
};

// Parses `args` (the arguments after argv[0]); `program` is argv[0] as given, for the usage text.
FlagParse parseFlags(std::string_view program, std::span<const std::string_view> args);

// The usage text: "Usage of PROGRAM:" and the flags in alphabetical order, every line ending in LF.
std::string usageText(std::string_view program);

}  // namespace zc::cmd
