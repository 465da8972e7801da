// Counting the descriptors a process holds, without /proc (FreeBSD has none by default).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace zc::test {

inline int openDescriptors() {
  long max = sysconf(_SC_OPEN_MAX);
  // A soft limit raised to millions would make this slow; tests never come near 65536.
  max = max > 0 ? std::min(max, 65536L) : 1024;
  int open = 0;
  for (int fd = 0; fd < max; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) {
      ++open;
    }
  }
  return open;
}

}  // namespace zc::test
