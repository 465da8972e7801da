// Counts this process's open descriptors, to show that a failure leaves nothing behind.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>

namespace zc::test {

// Descriptors are handed out lowest first, so a leak shows below the cap even where the
// limit is huge; fcntl works where /proc does not.
inline std::size_t openDescriptors() {
  constexpr long kCap = 65536;
  long limit = sysconf(_SC_OPEN_MAX);
  if (limit <= 0 || limit > kCap) {
    limit = kCap;
  }
  std::size_t open = 0;
  for (int fd = 0; fd < limit; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) {
      ++open;
    }
  }
  return open;
}

}  // namespace zc::test
