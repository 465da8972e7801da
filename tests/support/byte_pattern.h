// A counting byte stream: the 32-bit big-endian counters 0, 1, 2, ... back to back. Every run
// of eight bytes or more names its own offset, so a reader can tell a contiguous run of the
// stream from one with bytes lost, repeated or reordered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zc::test {

inline char patternByte(std::size_t offset) {
  const auto counter = static_cast<std::uint32_t>(offset / 4);
  return static_cast<char>(counter >> (8 * (3 - offset % 4)));
}

inline std::string pattern(std::size_t offset, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = patternByte(offset + i);
  }
  return out;
}

// Where `run` starts in the stream, if it is one contiguous run of at least eight bytes of it.
inline std::optional<std::size_t> patternOffset(std::string_view run) {
  if (run.size() < 8) {
    return std::nullopt;
  }
  // The first whole counter in the run names its offset once the run's alignment is known.
  for (std::size_t align = 0; align < 4; ++align) {
    std::uint32_t counter = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      counter = (counter << 8) | static_cast<unsigned char>(run[align + i]);
    }
    const std::size_t at = std::size_t{4} * counter;
    if (at >= align && pattern(at - align, run.size()) == run) {
      return at - align;
    }
  }
  return std::nullopt;
}

}  // namespace zc::test
