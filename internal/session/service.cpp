#include "internal/session/service.h"

#include <utility>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "internal/net/released_socket.h"
#include "internal/net/use_nothrow.h"
#include "internal/session/member_task.h"

namespace zc::session {
namespace {

// Completes once the admin site has gone, without taking a byte of what it sent behind its
// line: by a peek while nothing is there, and behind bytes it sent by the peer-end watch.
asio::awaitable<void> siteLeaves(net::ConnectionPtr site) {
  co_await site->waitReadable();
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    co_return;
  }
  char next = 0;
  const auto peeked = site->tryPeek(asio::buffer(&next, 1));
  if (peeked.ec && peeked.ec != asio::error::would_block) {
    co_return;
  }
  co_await site->waitPeerEnd();
}

}  // namespace

Service::Service(asio::any_io_executor ex, Dial dial, const ViewerLimits& limits,
                 std::shared_ptr<LoopTable> table, std::size_t loop)
    : ex_(std::move(ex)), dial_(std::move(dial)), limits_(limits), table_(std::move(table)),
      loop_(loop), meter_(table_->loads()->meter(loop_)) {}

// The admission is taken by reference: g++ 12 destroys a prvalue argument of a coroutine twice.
asio::awaitable<std::error_code> Service::join(net::StopContextPtr ctx, const Admission& admission,
                                               std::uint64_t number, net::ConnectionPtr conn) {
  switch (admission.kind) {
  case ConsoleKind::terminal:
  case ConsoleKind::jail:
  case ConsoleKind::container:
    co_return co_await joinConsole<TerminalConsole>(std::move(ctx), admission, number,
                                                    std::move(conn));
  case ConsoleKind::frame:
    co_return co_await joinConsole<FramebufferConsole>(std::move(ctx), admission, number,
                                                       std::move(conn));
  }
  co_return make_error_code(Errc::console_not_named);
}

template <ConsoleShape Console>
asio::awaitable<std::error_code>
Service::joinConsole(net::StopContextPtr ctx, const Admission& admission, std::uint64_t number,
                     net::ConnectionPtr conn) {
  // An admission line never names an empty field; a caller that builds one is refused here.
  if (admission.scope.empty() || admission.name.empty() || admission.grant.empty()) {
    co_return make_error_code(Console::kRefused);
  }
  std::shared_ptr<Console> console;
  auto found = co_await awaitOpening(admission.key, conn);
  if (!found) {
    co_return found.error();
  }
  if (found.value()) {
    // The kind is part of the key: a key never holds a console of another kind.
    console = std::get<std::shared_ptr<Console>>(*found.value());
  } else {
    auto opened = co_await openConsole<Console>(std::move(ctx), admission.key, admission.grant);
    if (!opened) {
      co_return opened.error();
    }
    console = std::move(opened).value();
  }
  co_return co_await console->join(number, std::move(conn));
}

template <ConsoleShape Console>
asio::awaitable<Result<std::shared_ptr<Console>>>
Service::openConsole(net::StopContextPtr ctx, std::string key, std::string grant) {
  GateHold opening(*this, key);
  auto dialed = co_await dial_(ctx, std::move(grant));
  if (!dialed) {
    co_return dialed.error();
  }
  ConsoleSetup setup{ex_, forgetter(key), meter_, limits_};
  auto opened = co_await Console::open(std::move(setup), std::move(ctx), std::move(dialed).value());
  if (opened) {
    enroll(key, opened.value());
    opening.markOpened();
  }
  co_return opened;
}

void Service::enroll(const std::string& key, OpenConsole console) {
  byKey_.emplace(key, Registered{std::move(console), table_->hold(key, loop_)});
  if (!sampling_ && table_->loads()->loops() > 1) {
    sampling_ = true;
    startTask(ex_, shared_from_this(), &Service::sampleOutput);
  }
}

void Service::hand(HeldBroker& held) {
  // Not a structured binding: clang before 16 cannot capture one.
  for (const auto& registered : byKey_) {
    const auto& key = registered.first;
    const auto& entry = registered.second;
    std::visit(
        [&](const auto& console) {
          auto handed = console->hand(key);
          const auto viewers = console->viewers().size();
          if (!handed) {
            held.closed += 1 + viewers;
            return;
          }
          // Viewers that cannot cross (inside a framebuffer's handshake) close.
          held.closed += viewers - handed->viewers.size();
          held.consoles.push_back(std::move(*handed));
        },
        entry.console);
  }
}

bool Service::resume(HeldConsole held, const Reopen& reopen) {
  auto conn = reopen(ex_, held.fd, held.agent);
  std::vector<std::pair<HeldViewer, net::ConnectionPtr>> viewers;
  for (auto& viewer : held.viewers) {
    auto site = net::ReleasedSocket(viewer.fd).adopt(ex_);
    if (site) {
      viewers.emplace_back(std::move(viewer), std::move(site).value());
    }
  }
  // A terminal console closes with its last viewer; a framebuffer stays open without any.
  if (!conn || (viewers.empty() && !held.framebuffer)) {
    for (const auto& [viewer, site] : viewers) {
      site->close();
    }
    return false;
  }
  ConsoleSetup setup{ex_, forgetter(held.key), meter_, limits_};
  if (held.framebuffer) {
    const auto init = std::as_bytes(std::span(held.serverInit));
    auto console =
        std::make_shared<FramebufferConsole>(std::move(setup), std::move(conn).value(),
                                             std::vector<std::byte>(init.begin(), init.end()));
    for (auto& [viewer, site] : viewers) {
      console->rejoin(viewer.number, std::move(site));
    }
    enroll(held.key, std::move(console));
    return true;
  }
  auto console = std::make_shared<TerminalConsole>(std::move(setup), std::move(conn).value());
  console->resume(held.scrollback, held.input);
  for (auto& [viewer, site] : viewers) {
    console->rejoin(viewer.number, std::move(site), viewer.owed);
  }
  enroll(held.key, std::move(console));
  return true;
}

asio::awaitable<void> Service::sampleOutput() {
  asio::steady_timer tick(ex_);
  while (!byKey_.empty()) {
    tick.expires_after(LoopLoads::kRateWindow);
    co_await tick.async_wait(net::use_nothrow);
    table_->loads()->sample(loop_);
  }
  sampling_ = false;
}

asio::awaitable<Result<std::optional<OpenConsole>>>
Service::awaitOpening(const std::string& key, const net::ConnectionPtr& site) {
  for (;;) {
    if (auto it = byKey_.find(key); it != byKey_.end()) {
      co_return std::optional(it->second.console);
    }
    auto gate = opening_.find(key);
    if (gate == opening_.end()) {
      co_return std::optional<OpenConsole>{};
    }
    // A join that waited for a failed opening fails with it rather than dial again: the console
    // would make it wait as long, for the same outcome. After a success, look again: the
    // console may be gone by now.
    if (!co_await waitForOpening(gate->second, site)) {
      co_return Errc::console_not_open;
    }
  }
}

asio::awaitable<bool> Service::waitForOpening(std::shared_ptr<OpeningGate> gate,
                                              net::ConnectionPtr site) {
  using namespace asio::experimental::awaitable_operators;
  // The opening join's GateHold cancels the wait, whatever the outcome.
  const auto woken = co_await (gate->released.wait() || siteLeaves(site));
  co_return woken.index() == 0 && gate->opened;
}

std::function<void()> Service::forgetter(const std::string& key) {
  // Weak: the registry holds the console, and a console must not hold the registry.
  return [service = weak_from_this(), key] {
    if (auto self = service.lock()) {
      self->byKey_.erase(key);
    }
  };
}

Service::Census Service::census() const {
  Census census;
  for (const auto& [key, entry] : byKey_) {
    ++census.consoles;
    std::visit([&](const auto& console) { census.viewers += console->viewers().size(); },
               entry.console);
  }
  return census;
}

const OpenConsole* Service::registered(const std::string& key) const {
  auto it = byKey_.find(key);
  return it == byKey_.end() ? nullptr : &it->second.console;
}

}  // namespace zc::session
