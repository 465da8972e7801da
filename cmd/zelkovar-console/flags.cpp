#include "cmd/zelkovar-console/flags.h"

#include <cstddef>
#include <utility>

namespace zc::cmd {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Appends `prefix` and the low `digits` hex digits of `v`, lower case, as Go's escapes do.
void appendHex(std::string& out, std::string_view prefix, unsigned v, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHexDigits[(v >> shift) & 0xF];
  }
}

// Length of the valid UTF-8 sequence at the start of `s` (not empty), or 0 when there is none.
// Go's rules: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8Length(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t n = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead < 0x80) {
    return 1;
  }
  if (lead < 0xC2 || lead >= 0xF5) {
    return 0;
  }
  if (lead < 0xE0) {
    n = 2;
  } else if (lead < 0xF0) {
    n = 3;
    lo = lead == 0xE0 ? 0xA0 : 0x80;
    hi = lead == 0xED ? 0x9F : 0xBF;
  } else {
    n = 4;
    lo = lead == 0xF0 ? 0x90 : 0x80;
    hi = lead == 0xF4 ? 0x8F : 0xBF;
  }
  if (s.size() < n || byte(1) < lo || byte(1) > hi) {
    return 0;
  }
  for (std::size_t i = 2; i < n; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return n;
}

// Quotes `s` the way Go's %q verb does: backslash before '"' and '\', the short escapes and \xNN
// for ASCII control characters, \xNN for each byte that is not valid UTF-8, \u00NN for the C1
// controls. Other non-ASCII runes are copied as they are (Go would also escape the few it does
// not deem printable, such as U+00A0; that needs Unicode tables and only changes a complaint).
std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    const std::size_t n = utf8Length(s);
    if (n == 0) {
      appendHex(out, "\\x", c, 2);
      s.remove_prefix(1);
      continue;
    }
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[1]) < 0xA0) {
      appendHex(out, "\\u", static_cast<unsigned char>(s[1]), 4);
    } else if (n > 1) {
      out += s.substr(0, n);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else if (c >= '\a' && c <= '\r') {
      // \a \b \t \n \v \f \r are the consecutive codes 7 to 13.
      out += '\\';
      out += "abtnvfr"[c - '\a'];
    } else {
      appendHex(out, "\\x", c, 2);
    }
    s.remove_prefix(n);
  }
  out += '"';
  return out;
}

// Go's strconv.ParseBool: the twelve spellings it accepts, nothing else.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" || v == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

std::string usageText(std::string_view program) {
  std::string out = "Usage of ";
  out += program;
  out += ":\n"
         "  -listen string\n"
         "    \ttcp address the admin site dials (default \"127.0.0.1:9752\")\n"
         "  -version\n"
         "    \tprint the version and exit\n";
  return out;
}

// One flag per step, as Go's FlagSet.parseOne; the first complaint ends parsing. On a complaint
// `flags` holds what was set before it, which the caller does not use.
FlagParse parseFlags(std::string_view program, std::span<const std::string_view> args) {
  FlagParse out;
  auto fail = [&](std::string complaint) {
    out.exitStatus = 2;
    out.errText = std::move(complaint) + "\n" + usageText(program);
    return out;
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    // "-" alone and anything without a leading dash is the first non-flag: stop there.
    if (arg.size() < 2 || arg[0] != '-') {
      break;
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        break;  // A lone "--" ends the flags; what follows is ignored like any non-flag.
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    ++i;
    std::optional<std::string_view> value;
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "version") {
      if (!value) {
        out.flags.version = true;
      } else if (const auto on = parseBool(*value)) {
        out.flags.version = *on;
      } else {
        return fail("invalid boolean value " + quote(*value) + " for -version: parse error");
      }
    } else if (name == "listen") {
      if (!value) {
        // The next argument is the value whatever it looks like, even "-version" or "--".
        if (i == args.size()) {
          return fail("flag needs an argument: -listen");
        }
        value = args[i++];
      }
      out.flags.listen = std::string(*value);
    } else if (name == "h" || name == "help") {
      out.exitStatus = 0;
      out.errText = usageText(program);
      return out;
    } else {
      return fail("flag provided but not defined: -" + std::string(name));
    }
  }
  return out;
}

}  // namespace zc::cmd
