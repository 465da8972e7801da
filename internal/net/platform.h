// What differs between the systems the broker runs on. One unit per system implements it
// (platform_linux.cpp, platform_freebsd.cpp), chosen by the build; nothing else asks which
// system it is on.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace zc::net::platform {

// The cores this process may run on (its CPU affinity), at least one.
std::size_t usableCores();

// Flags for a send that never waits and never raises SIGPIPE.
int sendFlags();

// A new descriptor that becomes readable once the peer of the stream socket `fd` has ended its
// stream (a close or a half-close) or the socket has failed, however much it sent is still
// unread. std::errc::not_supported where the system cannot tell; the system's error where it
// could not make one now (out of descriptors, say), which a later try may not meet.
Result<int> openPeerEndWatch(int fd);

// Bytes written to the stream socket `fd` that its peer has not yet taken, as far as the kernel
// tells: for TCP what the peer has not acknowledged, for a Unix socket what its reader has not
// read. Empty where the system cannot tell.
std::optional<std::size_t> unsentBytes(int fd);

// The user of the process at the other end of the Unix stream socket `fd`, as the kernel saw it
// connect.
Result<uid_t> peerUser(int fd);

// The path this process's binary was run from, as it was then: a binary that has since been
// replaced there is not the one found now.
Result<std::string> executablePath();

// This process's binary, opened (closed on exec) so that it can be executed again after a
// package has put another in its place: the file it runs where the system can tell, else the
// one at `path`, where it was run from.
Result<int> openOwnBinary(const std::string& path);

// A new file in memory only, with no name and no place on any disk, closed on exec.
Result<int> openAnonymousFile();

}  // namespace zc::net::platform
