// The rules that decide whether a grant may be used: a Unix-socket path inside a console socket
// directory, or an agent URL. Pure: no I/O, and no name is ever resolved. Every refusal is
// Errc::console_not_open; which rule refused is deliberately not told.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/dial/url.h"

namespace zc::dial {

// Where console sockets live, in the order a grant is tested against them.
inline constexpr std::array<std::string_view, 2> kConsoleDirs{"/var/run/zelkovar-oci",
                                                              "/var/run/zelkovar-jail"};

// Lexical cleaning of a "/"-separated path, on the text alone: runs of "/" become one, "."
// elements go, an inner ".." takes the element before it along, ".." at the root goes, and a
// trailing "/" goes unless the path is "/". The empty path cleans to ".".
std::string cleanPath(std::string_view path);

// The lexical path that leads from `base` to `target` once both are cleaned; nullopt when there
// is none (one rooted and the other not, or `base` climbing above where `target` starts).
std::optional<std::string> relPath(std::string_view base, std::string_view target);

// The socket path (the grant itself) if the grant names a socket strictly inside `base`.
zc::Result<std::string> parseUnixGrant(std::string_view grant, std::string_view base);

// The socket path if the grant names a socket inside one of kConsoleDirs.
zc::Result<std::string> unixGrant(std::string_view grant);

// The agent URL if the grant is an "https" URL, or an "http" URL on a loopback host, with the
// path "/console/" and a token, and nothing else: no user information, query or fragment.
zc::Result<Url> parseGrant(std::string_view grant);

// True if `path` (decoded) is "/console/" and a token of 16 to 128 bytes from A-Z a-z 0-9 - _.
bool consolePath(std::string_view path);

// True if `host` is "localhost" in any letter case (simple Unicode case folding) or an IP
// literal without a zone for a loopback address: 127/8, the same IPv4-mapped, or ::1.
bool loopback(std::string_view host);

}  // namespace zc::dial
