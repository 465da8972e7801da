#include "internal/net/platform.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/sockios.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <thread>

namespace zc::net::platform {

std::size_t usableCores() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&mask));
  }
  return std::max(std::thread::hardware_concurrency(), 1U);
}

int sendFlags() {
  return MSG_DONTWAIT | MSG_NOSIGNAL;
}

Result<int> openPeerEndWatch(int fd) {
  const int watch = ::epoll_create1(EPOLL_CLOEXEC);
  if (watch < 0) {
    return std::error_code(errno, std::system_category());
  }
  // Hang-ups and errors are reported whether asked for or not; EPOLLRDHUP is the peer's end of
  // its stream, a half-close as much as a close.
  epoll_event event{};
  event.events = EPOLLRDHUP;
  event.data.fd = fd;
  if (::epoll_ctl(watch, EPOLL_CTL_ADD, fd, &event) != 0) {
    const std::error_code ec(errno, std::system_category());
    ::close(watch);
    return ec;
  }
  return watch;
}

std::optional<std::size_t> unsentBytes(int fd) {
  // TCP: sent but not acknowledged; Unix: queued at the peer and not yet read, counted with
  // the kernel's overhead and a buffer at a time as each is read to its end, so what a reader
  // took reads a little low.
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(queued);
}

Result<uid_t> peerUser(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    return std::error_code(errno, std::system_category());
  }
  return cred.uid;
}

Result<std::string> executablePath() {
  std::array<char, PATH_MAX> path{};
  const auto size = ::readlink("/proc/self/exe", path.data(), path.size());
  if (size < 0) {
    return std::error_code(errno, std::system_category());
  }
  if (static_cast<std::size_t>(size) == path.size()) {
    return std::make_error_code(std::errc::filename_too_long);
  }
  return std::string(path.data(), static_cast<std::size_t>(size));
}

Result<int> openOwnBinary(const std::string& /*path*/) {
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::error_code(errno, std::system_category());
  }
  return fd;
}

Result<int> openAnonymousFile() {
  const int fd = ::memfd_create("zelkovar-console", MFD_CLOEXEC);
  if (fd < 0) {
    return std::error_code(errno, std::system_category());
  }
  return fd;
}

}  // namespace zc::net::platform
