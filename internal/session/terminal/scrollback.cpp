/*
 * Appending overwrites the oldest bytes of a fixed ring, and copying out unrolls it in at most two
 * pieces, from start_ to the ring's end and then from its front.
 */
#include "internal/session/terminal/scrollback.h"

#include <algorithm>
#include <cstring>

namespace zc::session {

void Scrollback::append(std::span<const std::byte> bytes) {
  if (bytes.empty()) {
    return;
  }
  if (!ring_) {
    ring_.reset(new std::byte[kScrollbackBytes]);
  }
  // A larger read would run past the ring in the second copy below.
  if (bytes.size() >= kScrollbackBytes) {
    std::memcpy(ring_.get(), bytes.data() + bytes.size() - kScrollbackBytes, kScrollbackBytes);
    start_ = 0;
    size_ = kScrollbackBytes;
    return;
  }
  // Write at the end of what is held, wrapping; whatever is overwritten was the oldest.
  const std::size_t end = (start_ + size_) % kScrollbackBytes;
  const std::size_t first = std::min(bytes.size(), kScrollbackBytes - end);
  std::memcpy(ring_.get() + end, bytes.data(), first);
  std::memcpy(ring_.get(), bytes.data() + first, bytes.size() - first);
  const std::size_t total = size_ + bytes.size();
  if (total > kScrollbackBytes) {
    // With start_ 0 and 65000 held, appending 1000 puts 536 at the end and 464 in front, so start_
    // becomes 464.
    start_ = (start_ + total - kScrollbackBytes) % kScrollbackBytes;
    size_ = kScrollbackBytes;
  } else {
    size_ = total;
  }
}

std::vector<std::byte> Scrollback::copy() const {
  std::vector<std::byte> out(size_);
  const std::size_t first = std::min(size_, kScrollbackBytes - start_);
  // Until the first append ring_ is null.
  if (size_ != 0) {
    std::memcpy(out.data(), ring_.get() + start_, first);
    std::memcpy(out.data() + first, ring_.get(), size_ - first);
  }
  return out;
}

}  // namespace zc::session
