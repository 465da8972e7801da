// zelkovar-console: shares the host's consoles among the admin site's viewers.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>

#include "cmd/zelkovar-console/flags.h"
#include "internal/dial/dial.h"
#include "internal/net/event_loops.h"
#include "internal/net/platform.h"
#include "internal/net/tcp.h"
#include "internal/net/unix.h"
#include "internal/session/broker.h"

namespace {

constexpr std::string_view kVersion = "0.1.0\n";

// The one line the broker ever writes about a failure; the cause stays inside.
[[noreturn]] void fatal() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s the console is not open\n", stamp);
  std::fflush(stderr);
  std::_Exit(1);
}

// Every viewer holds a descriptor; take all the operating system allows.
void raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// An absolute path is a Unix-domain socket, which only the broker's user and group reach;
// anything else is a TCP address.
zc::Result<zc::net::ListenerPtr> openListener(const asio::any_io_executor& ex,
                                              std::string_view address) {
  if (address.starts_with('/')) {
    auto local = zc::net::listenUnix(ex, address);
    return local ? zc::Result<zc::net::ListenerPtr>(local.value()) : local.error();
  }
  auto tcp = zc::net::listenTcp(ex, address);
  return tcp ? zc::Result<zc::net::ListenerPtr>(tcp.value()) : tcp.error();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto parsed = zc::cmd::parseFlags(argc > 0 ? argv[0] : "zelkovar-console", args);
  if (parsed.exitStatus) {
    std::fputs(parsed.errText.c_str(), stderr);
    return *parsed.exitStatus;
  }
  if (parsed.flags.version) {
    std::fputs(kVersion.data(), stdout);
    return 0;
  }
  // A viewer that has gone must fail its write, not end the broker.
  std::signal(SIGPIPE, SIG_IGN);
  raiseFileLimit();
  if (parsed.flags.listen.empty()) {
    fatal();
  }

  // The loops outlive everything that runs on them; the first one accepts.
  zc::net::EventLoops loops(zc::net::platform::usableCores());
  const auto ex = loops.executor(0);
  // Before anyone can connect: a stop that arrives as soon as the listener answers is handled,
  // not left to the signal's default action with the socket file behind.
  auto stop = std::make_shared<zc::net::StopContext>(ex);
  stop->listenForSignals();
  auto listener = openListener(ex, parsed.flags.listen);
  if (!listener) {
    fatal();
  }
  auto broker = std::make_shared<zc::session::Broker>(loops, zc::dial::dialGrant);

  std::error_code served;
  asio::co_spawn(ex, broker->serve(stop, listener.value()),
                 [&](const std::exception_ptr& e, std::error_code ec) {
                   if (e) {
                     std::terminate();
                   }
                   served = ec;
                   // Viewers still joined end with the process.
                   loops.stop();
                 });
  if (loops.run() || served) {
    fatal();
  }
  stop->stopSignals();
  // A Unix socket's file goes with it.
  listener.value()->close();
  return 0;
}
