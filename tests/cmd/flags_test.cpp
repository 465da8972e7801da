#include "cmd/zelkovar-console/flags.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zc::cmd {
namespace {

// argv[0] as given: a path, kept verbatim in the usage text.
constexpr std::string_view kProgram = "./build/zelkovar-console";

const std::string kUsage = "Usage of ./build/zelkovar-console:\n"
                           "  -listen string\n"
                           "    \ttcp address the admin site dials (default \"127.0.0.1:9752\")\n"
                           "  -version\n"
                           "    \tprint the version and exit\n";

constexpr std::string_view kDefaultListen = "127.0.0.1:9752";

TEST(UsageText, IsExact) {
  EXPECT_EQ(usageText(kProgram), kUsage);
  EXPECT_EQ(usageText("zc").substr(0, 13), "Usage of zc:\n");
}

// The complaint line followed by the usage text, as written for an exit with status 2.
std::string complaint(std::string_view line) {
  return std::string(line) + "\n" + kUsage;
}

struct Case {
  std::vector<std::string_view> args;
  bool version;             // checked only when the process is to run
  std::string_view listen;  // likewise
  std::optional<int> exitStatus;
  std::string errText;
};

// A command line after which the process runs with these flags.
Case runs(std::vector<std::string_view> args, bool version = false,
          std::string_view listen = kDefaultListen) {
  return {std::move(args), version, listen, std::nullopt, ""};
}

// A command line after which the process writes `errText` to standard error and exits.
Case exits(std::vector<std::string_view> args, int status, std::string errText) {
  return {std::move(args), false, kDefaultListen, status, std::move(errText)};
}

TEST(ParseFlags, Table) {
  const std::vector<Case> cases = {
      // Defaults; one or two dashes.
      runs({}),
      runs({"-version"}, true),
      runs({"--version"}, true),
      // Every boolean spelling, and overriding by a later occurrence.
      runs({"-version=1"}, true),
      runs({"-version=t"}, true),
      runs({"-version=T"}, true),
      runs({"-version=TRUE"}, true),
      runs({"-version=true"}, true),
      runs({"--version=True"}, true),
      runs({"-version", "-version=0"}, false),
      runs({"-version", "-version=f"}, false),
      runs({"-version", "-version=F"}, false),
      runs({"-version", "-version=FALSE"}, false),
      runs({"-version", "-version=false"}, false),
      runs({"-version", "--version=False"}, false),
      // A boolean never takes the next argument: "false" is the first non-flag.
      runs({"-version", "false"}, true),
      // Malformed boolean values, quoted as Go's %q does.
      exits({"-version=yes"}, 2,
            complaint("invalid boolean value \"yes\" for -version: parse error")),
      exits({"--version="}, 2, complaint("invalid boolean value \"\" for -version: parse error")),
      exits(
          {"-version=a\"b\\\t\x01\x7f\xff\xc2\x85é"}, 2,
          complaint("invalid boolean value \"a\\\"b\\\\\\t\\x01\\x7f\\xff\\u0085é\" for -version: "
                    "parse error")),
      // -listen after "=" or as the next argument, whatever that looks like.
      runs({"-listen=:8080"}, false, ":8080"),
      runs({"--listen=[::1]:9000"}, false, "[::1]:9000"),
      runs({"-listen", "0.0.0.0:1"}, false, "0.0.0.0:1"),
      runs({"--listen", "-version"}, false, "-version"),
      runs({"-listen", "--"}, false, "--"),
      runs({"-listen="}, false, ""),
      runs({"-listen", ""}, false, ""),
      runs({"-listen=a=b"}, false, "a=b"),
      runs({"-listen=:1", "-version", "--listen", ":2"}, true, ":2"),
      // A missing value; the complaint always names the flag with one dash.
      exits({"-listen"}, 2, complaint("flag needs an argument: -listen")),
      exits({"-version", "--listen"}, 2, complaint("flag needs an argument: -listen")),
      // Help requests, with or without a value, wherever they come before a non-flag.
      exits({"-h"}, 0, kUsage),
      exits({"-help"}, 0, kUsage),
      exits({"--h"}, 0, kUsage),
      exits({"--help"}, 0, kUsage),
      exits({"-help=no"}, 0, kUsage),
      exits({"-listen=:1", "-h", "-nosuchflag"}, 0, kUsage),
      // Undefined flags.
      exits({"-nosuchflag"}, 2, complaint("flag provided but not defined: -nosuchflag")),
      exits({"--nosuchflag=1", "-h"}, 2, complaint("flag provided but not defined: -nosuchflag")),
      exits({"-Version"}, 2, complaint("flag provided but not defined: -Version")),
      // Bad syntax, shown as written.
      exits({"---x"}, 2, complaint("bad flag syntax: ---x")),
      exits({"-=x"}, 2, complaint("bad flag syntax: -=x")),
      exits({"--=x"}, 2, complaint("bad flag syntax: --=x")),
      exits({"-version=x", "---x"}, 2,
            complaint("invalid boolean value \"x\" for -version: parse error")),
      // Parsing stops at the first non-flag, or after a lone "--"; the rest is ignored.
      runs({"serve", "-listen=:1"}),
      runs({"-", "-version"}),
      runs({"", "-version"}),
      runs({"--", "-version"}),
      runs({"-version", "--", "-nosuchflag"}, true),
      runs({"-listen=:1", "extra", "-h"}, false, ":1"),
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string_view a : c.args) {
      trace += "[" + std::string(a) + "] ";
    }
    SCOPED_TRACE(trace);
    const FlagParse got = parseFlags(kProgram, c.args);
    EXPECT_EQ(got.exitStatus, c.exitStatus);
    EXPECT_EQ(got.errText, c.errText);
    if (!c.exitStatus) {
      EXPECT_EQ(got.flags.version, c.version);
      EXPECT_EQ(got.flags.listen, c.listen);
    }
  }
}

}  // namespace
}  // namespace zc::cmd
