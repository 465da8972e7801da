#include "internal/upgrade/probe.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <optional>
#include <string>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "internal/net/connection.h"
#include "internal/net/use_nothrow.h"
#include "internal/upgrade/environment.h"
#include "internal/upgrade/state.h"
#include "internal/upgrade/upgrade_error.h"

namespace zc::upgrade {
namespace {

// The most a probed binary's answer may be.
constexpr std::size_t kAnswerBytes = 256;

// Starts `path` with its standard output into `out` and its input from /dev/null.
std::error_code spawn(const std::string& path, int out, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  if (const int err = ::posix_spawn_file_actions_init(&actions)) {
    return {err, std::system_category()};
  }
  ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  auto env = environmentWith({{kProbeVariable, "1"}});
  const auto envp = pointersTo(env);
  std::string arg0 = path;
  std::array<char*, 2> argv{arg0.data(), nullptr};
  const int err = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  return err ? std::error_code(err, std::system_category()) : std::error_code{};
}

// Reads what the child writes until it closes its output, up to kAnswerBytes, by `until`.
asio::awaitable<std::optional<std::string>> readAnswer(asio::posix::stream_descriptor& in,
                                                       net::Clock::time_point until) {
  const auto ex = co_await asio::this_coro::executor;
  asio::steady_timer limit(ex, until);
  limit.async_wait([&in](std::error_code ec) {
    if (!ec) {
      std::error_code ignored;
      in.close(ignored);
    }
  });
  std::string answer;
  std::array<char, kAnswerBytes> buf{};
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), net::use_nothrow);
    answer.append(buf.data(), n);
    if (ec == asio::error::eof) {
      limit.cancel();
      co_return answer;
    }
    if (ec || answer.size() > kAnswerBytes) {
      limit.cancel();
      co_return std::nullopt;
    }
  }
}

// The probed process, killed and reaped if it is still there when the probe ends (a stop of
// the broker ends it too).
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  pid_t& pid() { return pid_; }

  // Reaps the process by `until`, or kills it then: its exit status, or nothing when it did
  // not exit on its own.
  asio::awaitable<std::optional<int>> reap(net::Clock::time_point until) {
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex);
    int status = 0;
    // It has closed its output, so it is all but gone: look again after a short pause.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (net::Clock::now() >= until) {
        co_return std::nullopt;
      }
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(net::use_nothrow);
    }
    pid_ = -1;
    if (!WIFEXITED(status)) {
      co_return std::nullopt;
    }
    co_return WEXITSTATUS(status);
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace

std::string probeAnswer() {
  std::string line = "formats";
  for (const auto format : kReadableFormats) {
    line += ' ' + std::to_string(format);
  }
  return line + '\n';
}

bool readsOurFormat(std::string_view answer) {
  if (!answer.starts_with("formats ") || !answer.ends_with('\n')) {
    return false;
  }
  answer.remove_prefix(8);
  answer.remove_suffix(1);
  const auto ours = std::to_string(kStateFormat);
  while (!answer.empty()) {
    const auto blank = answer.find(' ');
    if (answer.substr(0, blank) == ours) {
      return true;
    }
    answer.remove_prefix(blank == std::string_view::npos ? answer.size() : blank + 1);
  }
  return false;
}

asio::awaitable<std::error_code> probe(std::string path) {
  std::array<int, 2> pipe{-1, -1};
  if (::pipe2(pipe.data(), O_CLOEXEC) != 0) {
    co_return std::error_code(errno, std::system_category());
  }
  const auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor in(ex, pipe[0]);
  Child child;
  const auto spawned = spawn(path, pipe[1], child.pid());
  ::close(pipe[1]);
  if (spawned) {
    child.pid() = -1;
    co_return spawned;
  }
  const auto until = net::Clock::now() + kProbeLimit;
  const auto answer = co_await readAnswer(in, until);
  const auto status = co_await child.reap(answer ? until : net::Clock::now());
  if (!answer && net::Clock::now() >= until) {
    co_return UpgradeErrc::probe_timeout;
  }
  if (!answer || status != 0) {
    co_return UpgradeErrc::probe_failed;
  }
  co_return readsOurFormat(*answer) ? std::error_code{} : UpgradeErrc::format_unread;
}

}  // namespace zc::upgrade
