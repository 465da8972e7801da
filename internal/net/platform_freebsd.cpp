#include "internal/net/platform.h"

// First, as FreeBSD's headers below expect.
#include <sys/param.h>

#include <fcntl.h>
#include <sys/cpuset.h>
#include <sys/event.h>
#include <sys/filio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/sysctl.h>
#include <sys/ucred.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <thread>

namespace zc::net::platform {

std::size_t usableCores() {
  cpuset_t mask;
  CPU_ZERO(&mask);
  if (cpuset_getaffinity(CPU_LEVEL_WHICH, CPU_WHICH_PID, -1, sizeof mask, &mask) == 0 &&
      CPU_COUNT(&mask) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&mask));
  }
  return std::max(std::thread::hardware_concurrency(), 1U);
}

int sendFlags() {
  return MSG_DONTWAIT | MSG_NOSIGNAL;
}

Result<int> openPeerEndWatch(int fd) {
  const int watch = ::kqueue();
  if (watch < 0) {
    return std::error_code(errno, std::system_category());
  }
  ::fcntl(watch, F_SETFD, FD_CLOEXEC);
  // A read filter whose low-water mark no data reaches fires only at the end of the stream,
  // which it reports as EV_EOF however much is unread.
  struct kevent change {};
  EV_SET(&change, fd, EVFILT_READ, EV_ADD, NOTE_LOWAT, INT_MAX, nullptr);
  if (::kevent(watch, &change, 1, nullptr, 0, nullptr) != 0) {
    const std::error_code ec(errno, std::system_category());
    ::close(watch);
    return ec;
  }
  return watch;
}

std::optional<std::size_t> unsentBytes(int fd) {
  // What the socket's send buffer still holds. A Unix stream socket that hands its bytes
  // straight to the reader's buffer holds none here: what was written counts as taken, as
  // with TCP once the peer has acknowledged it.
  int queued = 0;
  if (::ioctl(fd, FIONWRITE, &queued) != 0 || queued < 0) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(queued);
}

Result<uid_t> peerUser(int fd) {
  uid_t user = 0;
  gid_t group = 0;
  if (::getpeereid(fd, &user, &group) != 0) {
    return std::error_code(errno, std::system_category());
  }
  return user;
}

Result<std::string> executablePath() {
  std::array<int, 4> name{CTL_KERN, KERN_PROC, KERN_PROC_PATHNAME, -1};
  std::array<char, PATH_MAX> path{};
  std::size_t size = path.size();
  if (::sysctl(name.data(), name.size(), path.data(), &size, nullptr, 0) != 0) {
    return std::error_code(errno, std::system_category());
  }
  return std::string(path.data());
}

Result<int> openOwnBinary(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::error_code(errno, std::system_category());
  }
  return fd;
}

Result<int> openAnonymousFile() {
  const int fd = ::shm_open(SHM_ANON, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::error_code(errno, std::system_category());
  }
  return fd;
}

}  // namespace zc::net::platform
