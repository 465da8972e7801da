// The last 64 KiB of a console's output, kept in a fixed ring so that appending a read never
// moves what is already there.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace zc::session {

inline constexpr std::size_t kScrollbackBytes = 65536;

class Scrollback {
 public:
  void append(std::span<const std::byte> bytes);
  // The bytes held, oldest first, in a fresh buffer.
  std::vector<std::byte> copy() const;

 private:
  // Allocated at the first append, so a console that never speaks costs nothing.
  std::unique_ptr<std::byte[]> ring_;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
};

}  // namespace zc::session
