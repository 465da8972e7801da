#include "internal/upgrade/handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <span>
#include <vector>

#include "internal/net/platform.h"
#include "internal/upgrade/environment.h"

namespace zc::upgrade {
namespace {

std::error_code lastError() {
  return {errno, std::system_category()};
}

// Closes every descriptor from 3 up, except those in `keep`.
void closeAllBut(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  int from = 3;
  for (const int fd : keep) {
    if (fd > from) {
      ::close_range(static_cast<unsigned>(from), static_cast<unsigned>(fd - 1), 0);
    }
    from = std::max(from, fd + 1);
  }
  ::close_range(static_cast<unsigned>(from), UINT_MAX, 0);
}

// Sets or clears close-on-exec on each of `fds`.
std::error_code closeOnExec(std::span<const int> fds, bool on) {
  for (const int fd : fds) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, on ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC) != 0) {
      return lastError();
    }
  }
  return {};
}

std::error_code writeAllTo(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return lastError();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> readAllFrom(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return lastError();
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const auto n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return n == 0 ? std::error_code(StateErrc::truncated) : lastError();
    }
    got += static_cast<std::size_t>(n);
  }
  return bytes;
}

Result<State> readState(const char* named) {
  int fd = -1;
  const std::string_view text(named);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc{} || end != text.data() + text.size() || fd < 3) {
    return std::make_error_code(std::errc::bad_file_descriptor);
  }
  auto bytes = readAllFrom(fd);
  ::close(fd);
  if (!bytes) {
    return bytes.error();
  }
  return decode(bytes.value());
}

}  // namespace

std::error_code executeWith(const std::string& path, char** argv, const State& state) {
  auto file = net::platform::openAnonymousFile();
  if (!file) {
    return file.error();
  }
  const int fd = file.value();
  auto crossing = descriptors(state);
  crossing.push_back(fd);
  std::error_code ec = writeAllTo(fd, encode(state));
  if (!ec) {
    ec = closeOnExec(crossing, false);
  }
  if (!ec) {
    auto env = environmentWith(kStateVariable, std::to_string(fd));
    ::execve(path.c_str(), argv, pointersTo(env).data());
    ec = lastError();
  }
  closeOnExec(crossing, true);
  ::close(fd);
  return ec;
}

std::optional<Result<State>> takeInheritedState() {
  const char* named = std::getenv(kStateVariable);
  if (named == nullptr) {
    return std::nullopt;
  }
  auto state = readState(named);
  ::unsetenv(kStateVariable);
  if (!state) {
    closeAllBut({});
    return state;
  }
  const auto kept = descriptors(state.value());
  closeAllBut(kept);
  if (auto ec = closeOnExec(kept, true)) {
    closeAllBut({});
    return ec;
  }
  return state;
}

}  // namespace zc::upgrade
