// A real terminal console: /bin/sh behind a pseudo-terminal, served by socat on a Unix socket
// in a fresh directory that the test owns and removes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "internal/net/use_nothrow.h"

namespace zc::test {

class ShellConsole {
 public:
  explicit ShellConsole(asio::io_context& io) : log_(io) {}
  ShellConsole(const ShellConsole&) = delete;
  ShellConsole& operator=(const ShellConsole&) = delete;
  ~ShellConsole() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  // Makes a fresh directory under `parent` and starts socat listening on "sh.sock" in it.
  std::error_code start(const std::string& parent) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return ec;
    }
    std::string dir = parent + "/terminal-test-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
      return {errno, std::system_category()};
    }
    dir_ = dir;
    path_ = dir_ + "/sh.sock";
    int log[2];
    if (pipe2(log, O_CLOEXEC) != 0) {
      return {errno, std::system_category()};
    }
    // "-d -d" makes socat say when it listens and when a connection ends.
    std::vector<std::string> args = {"socat", "-d", "-d", "UNIX-LISTEN:" + path_ + ",fork",
                                     "EXEC:/bin/sh,pty,stderr,setsid"};
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, log[1], 2);
    // Our sockets must not live on in socat.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const int rc = posix_spawnp(&pid_, "socat", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(log[1]);
    if (rc != 0) {
      close(log[0]);
      pid_ = -1;
      return {rc, std::system_category()};
    }
    log_.assign(log[0]);
    return {};
  }

  const std::string& path() const { return path_; }

  // Reads socat's notices until they hold `text`; false if socat's side ended first.
  asio::awaitable<bool> logged(std::string_view text) {
    char buf[1024];
    while (text_.find(text) == std::string::npos) {
      auto [ec, n] = co_await log_.async_read_some(asio::buffer(buf), net::use_nothrow);
      text_.append(buf, n);
      if (ec) {
        co_return text_.find(text) != std::string::npos;
      }
    }
    co_return true;
  }

 private:
  asio::posix::stream_descriptor log_;
  std::string text_;
  std::string dir_;
  std::string path_;
  pid_t pid_ = -1;
};

}  // namespace zc::test
