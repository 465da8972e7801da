// The command line: the input's zero bytes separate the program name and the arguments. What
// the parser decides (run with which flags, help, or a bad command line) equals a plain reading
// of the rules of Go's flag package, and what it writes is the usage text, after one complaint
// when the command line is bad.
#include <vector>

#include "cmd/zelkovar-console/flags.h"
#include "fuzz/support/check.h"

namespace zc::fuzz {
namespace {

struct Expected {
  cmd::Flags flags;
  int status = -1;        // -1: run
  std::string undefined;  // the name of the undefined flag that stopped parsing, if any
};

std::optional<bool> goBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

Expected expectedParse(const std::vector<std::string_view>& args) {
  Expected want;
  for (std::size_t i = 0; i < args.size();) {
    const auto arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      return want;
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        return want;
      }
    }
    auto name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      want.status = 2;
      return want;
    }
    ++i;
    std::optional<std::string_view> value;
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "version") {
      const auto on = value ? goBool(*value) : std::optional(true);
      if (!on) {
        want.status = 2;
        return want;
      }
      want.flags.version = *on;
    } else if (name == "listen") {
      if (!value && i < args.size()) {
        value = args[i++];
      }
      if (!value) {
        want.status = 2;
        return want;
      }
      want.flags.listen = std::string(*value);
    } else if (name == "h" || name == "help") {
      want.status = 0;
      return want;
    } else {
      want.status = 2;
      want.undefined = std::string(name);
      return want;
    }
  }
  return want;
}

}  // namespace
}  // namespace zc::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zc::fuzz;
  const auto text = asText(data, size);
  std::vector<std::string_view> fields;
  for (std::size_t at = 0;;) {
    const auto nul = text.find('\0', at);
    fields.push_back(text.substr(at, nul - at));
    if (nul == std::string_view::npos) {
      break;
    }
    at = nul + 1;
  }
  const auto program = fields.front();
  const std::vector<std::string_view> args(fields.begin() + 1, fields.end());
  const auto want = expectedParse(args);
  const auto got = zc::cmd::parseFlags(program, args);
  const auto usage = zc::cmd::usageText(program);
  ZC_CHECK(got.exitStatus.value_or(-1) == want.status);
  if (want.status == -1) {
    ZC_CHECK(got.errText.empty());
    ZC_CHECK(got.flags.version == want.flags.version && got.flags.listen == want.flags.listen);
  } else if (want.status == 0) {
    ZC_CHECK(got.errText == usage);
  } else if (!want.undefined.empty()) {
    ZC_CHECK(got.errText == "flag provided but not defined: -" + want.undefined + "\n" + usage);
  } else {
    ZC_CHECK(got.errText.size() > usage.size() + 1 && got.errText.ends_with("\n" + usage));
  }
  return 0;
}
