// zelkovar-console: shares the host's consoles among the admin site's viewers.
#include <sys/resource.h>

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>

#include "cmd/zelkovar-console/flags.h"
#include "internal/base/version.h"
#include "internal/dial/dial.h"
#include "internal/net/event_loops.h"
#include "internal/net/platform.h"
#include "internal/net/released_socket.h"
#include "internal/net/task.h"
#include "internal/net/tcp.h"
#include "internal/net/unix.h"
#include "internal/session/broker.h"
#include "internal/session/member_task.h"
#include "internal/upgrade/control.h"
#include "internal/upgrade/handover.h"
#include "internal/upgrade/probe.h"

namespace {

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

// The listener an earlier image handed over, if it is one for `address`.
zc::Result<zc::net::ListenerPtr> adoptListener(const asio::any_io_executor& ex,
                                               zc::net::HeldListener held,
                                               std::string_view address) {
  if (address.starts_with('/')) {
    auto local = zc::net::adoptUnix(ex, held, address);
    return local ? zc::Result<zc::net::ListenerPtr>(local.value()) : local.error();
  }
  if (held.lock >= 0) {
    ::close(held.lock);
  }
  auto tcp = zc::net::adoptTcp(ex, held.socket, address);
  return tcp ? zc::Result<zc::net::ListenerPtr>(tcp.value()) : tcp.error();
}

// How this image starts: afresh, or on what an earlier one handed over.
struct Start {
  std::optional<zc::upgrade::State> state;
  // The line for the control connection that asked for the switch, if it is not "ok".
  std::string failed;
};

// Serves until a stop (nothing) or until a control connection asks for a switch and its probe
// passes (what to hand over). Fatal when it cannot listen or serve.
std::optional<zc::upgrade::State> serve(const zc::cmd::Flags& flags, const std::string& binary,
                                        Start start) {
  // The loops outlive everything that runs on them; the first one accepts.
  zc::net::EventLoops loops(zc::net::platform::usableCores());
  const auto ex = loops.executor(0);
  // Before anyone can connect: a stop that arrives as soon as the listener answers is handled,
  // not left to the signal's default action with the socket file behind.
  auto stop = std::make_shared<zc::net::StopContext>(ex);
  stop->listenForSignals();
  auto& state = start.state;
  zc::Result<zc::net::ListenerPtr> listener = std::error_code();
  if (state) {
    listener = adoptListener(ex, state->listener, flags.listen);
    if (!listener && start.failed.empty()) {
      start.failed = zc::upgrade::failedLine("restore", listener.error());
    }
  }
  if (!listener) {
    listener = openListener(ex, flags.listen);
  }
  if (!listener) {
    fatal();
  }
  // The control socket, only where the environment names one.
  const char* controlPath = std::getenv(zc::upgrade::kControlVariable);
  zc::net::ListenerPtr control;
  if (controlPath != nullptr) {
    auto adopted = state && state->controlPath == controlPath
                       ? zc::net::adoptUnix(ex, state->control, controlPath)
                       : zc::net::listenUnix(ex, controlPath, 0600);
    if (!adopted) {
      adopted = zc::net::listenUnix(ex, controlPath, 0600);
    }
    if (!adopted) {
      fatal();
    }
    control = adopted.value();
  }
  auto broker = std::make_shared<zc::session::Broker>(loops, zc::dial::dialGrant);
  if (state) {
    broker->continueFrom(state->lastViewer);
    const auto closed = state->held.closed;
    broker->resume(stop, std::move(state->held), zc::dial::reopenConsole);
    if (state->request >= 0) {
      const auto census = broker->census();
      zc::upgrade::answerHandedOver(
          state->request, start.failed.empty()
                              ? zc::upgrade::okLine(census.consoles, census.viewers, closed)
                              : start.failed);
    }
  }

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
  std::optional<zc::net::ReleasedSocket> request;
  if (control) {
    zc::net::spawnTask(
        ex, zc::upgrade::serveControl(stop, control, binary, [&](zc::net::ReleasedSocket asked) {
          request = std::move(asked);
          loops.stop();
        }));
  }
  if (loops.run() || served) {
    fatal();
  }
  stop->stopSignals();
  if (request && !stop->ended()) {
    // Whatever does not cross closes with the loops as this returns, as at a restart.
    return zc::upgrade::State{
        listener.value()->release(), flags.listen, control->release(),   controlPath,
        std::move(*request).take(),  binary,       broker->lastViewer(), broker->hand()};
  }
  // A Unix socket's file goes with it.
  listener.value()->close();
  if (control) {
    control->close();
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Asked by an older image whether this binary can take over from it.
  if (std::getenv(zc::upgrade::kProbeVariable) != nullptr) {
    std::fputs(zc::upgrade::probeAnswer().c_str(), stdout);
    return 0;
  }
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto parsed = zc::cmd::parseFlags(argc > 0 ? argv[0] : "zelkovar-console", args);
  if (parsed.exitStatus) {
    std::fputs(parsed.errText.c_str(), stderr);
    return *parsed.exitStatus;
  }
  if (parsed.flags.version) {
    std::printf("%s\n", std::string(zc::kVersion).c_str());
    return 0;
  }
  // Before anything else opens a descriptor: every one an earlier image left open is closed,
  // except those it handed over.
  auto inherited = zc::upgrade::takeInheritedState(argv);
  // A viewer that has gone must fail its write, not end the broker.
  std::signal(SIGPIPE, SIG_IGN);
  raiseFileLimit();
  if (parsed.flags.listen.empty()) {
    fatal();
  }
  // The path this binary was run from: an upgrade runs what is there by then.
  Start start;
  if (inherited && inherited->state) {
    start.state = std::move(inherited->state).value();
    if (!inherited->returned.empty()) {
      start.failed = "failed restore: " + inherited->returned + '\n';
    }
  }
  // The path the broker was started from, where an upgrade finds the binary to run.
  std::string binary = start.state ? start.state->binary : std::string();
  if (binary.empty()) {
    const auto found = zc::net::platform::executablePath();
    binary = found ? found.value() : std::string();
  }
  // For the image after this one to come back to, should it fail to restore.
  const auto own = zc::net::platform::openOwnBinary(binary);
  for (;;) {
    auto handover = serve(parsed.flags, binary, std::move(start));
    if (!handover) {
      return 0;
    }
    const auto failed = zc::upgrade::executeWith(binary, argv, *handover, own ? own.value() : -1);
    // Still this image: serve on what was to cross, and say why.
    start = {std::move(*handover), zc::upgrade::failedLine("exec", failed)};
  }
}
