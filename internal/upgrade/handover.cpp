/*
 * Carries the running broker across an exec and picks it up on the other side. executeWith writes
 * the encoded state to a memory file, lets that file and the named descriptors survive the exec,
 * and puts their numbers in environment variables. takeInheritedState, in the image that starts,
 * reads those variables, decodes the state and keeps what it names. The numbers mean the same on
 * both sides because the process stays the same. takeInheritedState closes descriptors it was not
 * told of, so it has to run before the process opens any it wants to keep.
 */
#include "internal/upgrade/handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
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
  // Sorted, the kept numbers leave gaps that one pass can close: for {7, 5} it closes 3 to 4, then
  // 6, then 8 and up.
  std::sort(keep.begin(), keep.end());
  int from = 3;
  for (const int fd : keep) {
    if (fd > from) {
      ::close_range(static_cast<unsigned>(from), static_cast<unsigned>(fd - 1), 0);
    }
    // The max keeps a number below 3 from pulling `from` down to the standard streams.
    from = std::max(from, fd + 1);
  }
  ::close_range(static_cast<unsigned>(from), UINT_MAX, 0);
}

// Sets or clears close-on-exec on each of `fds`.
std::error_code closeOnExec(std::span<const int> fds, bool on) {
  // Stops at the first failure, with the descriptors before it already changed.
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

// Reads by offset with pread, because the file offset crosses the exec too and stands at the end
// after writeAllTo. It also leaves the offset alone for an image that reads the file again.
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

// A descriptor number from 3 up, the whole of `text`.
std::optional<int> descriptorIn(std::string_view text) {
  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc{} || end != text.data() + text.size() || fd < 3) {
    return std::nullopt;
  }
  return fd;
}

// Reads the state in the file `named`, which stays open: the image before may need it back.
Result<State> readState(const char* named) {
  const auto fd = descriptorIn(named);
  if (!fd) {
    return std::make_error_code(std::errc::bad_file_descriptor);
  }
  auto bytes = readAllFrom(*fd);
  if (!bytes) {
    return bytes.error();
  }
  return decode(bytes.value());
}

// The image before: its binary and its state.
struct Back {
  int binary;
  int state;
};

// "7:9" gives binary 7 and state 9; without the colon, or with either number unusable, there is
// nothing to go back to.
std::optional<Back> parseBack(const char* text) {
  if (text == nullptr) {
    return std::nullopt;
  }
  const std::string_view both(text);
  const auto colon = both.find(':');
  const auto binary = descriptorIn(both.substr(0, colon));
  const auto state =
      colon == std::string_view::npos ? std::nullopt : descriptorIn(both.substr(colon + 1));
  if (!binary || !state) {
    return std::nullopt;
  }
  return Back{*binary, *state};
}

}  // namespace

std::error_code executeWith(const std::string& path, char** argv, const State& state, int binary) {
  auto file = net::platform::openAnonymousFile();
  if (!file) {
    return file.error();
  }
  const int fd = file.value();
  auto crossing = descriptors(state);
  crossing.push_back(fd);
  if (binary >= 0) {
    crossing.push_back(binary);
  }
  std::error_code ec = writeAllTo(fd, encode(state));
  if (!ec) {
    ec = closeOnExec(crossing, false);
  }
  if (!ec) {
    std::optional<std::string> back;
    if (binary >= 0) {
      back = std::to_string(binary) + ':' + std::to_string(fd);
    }
    // Without a `binary` to go back to, kBackVariable is left out, and kReturnedVariable is
    // dropped so that the next image does not take an old reason for its own.
    auto env = environmentWith(
        {{kStateVariable, std::to_string(fd)}, {kBackVariable, back}, {kReturnedVariable, {}}});
    ::execve(path.c_str(), argv, pointersTo(env).data());
    // Taken before the clean-up calls below can overwrite errno.
    ec = lastError();
  }
  closeOnExec(crossing, true);
  ::close(fd);
  return ec;
}

std::optional<Inherited> takeInheritedState(char** argv) {
  const char* named = std::getenv(kStateVariable);
  if (named == nullptr) {
    return std::nullopt;
  }
  const auto back = parseBack(std::getenv(kBackVariable));
  const char* returned = std::getenv(kReturnedVariable);
  Inherited inherited{readState(named), returned != nullptr ? returned : ""};
  if (!inherited.state && back) {
    // The image before wrote a state it reads: it carries on, told why.
    const std::array<int, 2> crossing{back->binary, back->state};
    if (!closeOnExec(crossing, false)) {
      // kBackVariable is left out, so the image gone back to cannot send the state on again and
      // the two cannot bounce it between them.
      auto env = environmentWith({{kStateVariable, std::to_string(back->state)},
                                  {kBackVariable, {}},
                                  {kReturnedVariable, inherited.state.error().message()}});
      ::fexecve(back->binary, argv, pointersTo(env).data());
    }
  }
  // Removed only now: `named` points into the environment, and the steps above still needed it.
  for (const auto* name : {kStateVariable, kBackVariable, kReturnedVariable}) {
    ::unsetenv(name);
  }
  if (!inherited.state) {
    closeAllBut({});
    return inherited;
  }
  // descriptors() does not list the state file or the binary before, so unless the state names
  // their numbers both are closed here, once going back is ruled out.
  const auto kept = descriptors(inherited.state.value());
  closeAllBut(kept);
  // A number in the state that is not an open descriptor makes fcntl fail, and then the whole
  // state is given up.
  if (auto ec = closeOnExec(kept, true)) {
    closeAllBut({});
    inherited.state = ec;
  }
  return inherited;
}

}  // namespace zc::upgrade
