// How much one read takes, by direction.
#pragma once

#include <cstddef>

namespace zc::session {

// Console output is read this much at a time: its chunking is not visible to viewers, and
// every call costs.
inline constexpr std::size_t kOutputReadBytes = 65536;
// Input from an admin site is read at most this much at a time: each read reaches the console
// whole, so this decides how two viewers' keystrokes interleave, which is visible.
inline constexpr std::size_t kInputReadBytes = 4096;

}  // namespace zc::session
