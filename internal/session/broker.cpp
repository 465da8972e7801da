#include "internal/session/broker.h"

#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "internal/net/open_guard.h"
#include "internal/net/released_socket.h"
#include "internal/net/task.h"
#include "internal/session/member_task.h"

namespace zc::session {
namespace {

// The one way a viewer joins, on the loop of its console: takes the socket sent from another
// loop and adopts it, joins, and closes the connection if that fails. The route is let go
// before the admin site can see the failure, so that by then nothing of it is left; on success
// a console opened has taken a hold of its own. Started on another loop, it owns only what
// lives there or in the table, so that dropping it with its loop frees nothing of another.
asio::awaitable<void> joinOnLoop(std::shared_ptr<Service> service, net::StopContextPtr stop,
                                 std::shared_ptr<Joins> joins, Admission admission,
                                 std::uint64_t number, net::ConnectionPtr conn,
                                 LoopTable::Hold routed) {
  if (!conn) {
    auto arrived = joins->arrive(number);
    if (!arrived) {
      co_return;
    }
    auto adopted = std::move(*arrived).adopt(co_await asio::this_coro::executor);
    if (!adopted) {
      joins->end(number);
      co_return;
    }
    conn = std::move(adopted).value();
    joins->attach(number, conn);
  }
  const auto failed = co_await service->join(std::move(stop), admission, number, conn);
  joins->end(number);
  routed.reset();
  if (failed) {
    conn->close();
  }
}

// Reads the admission line within kAdmitTimeout. The reader waits for input outside its
// reads, where no deadline reaches: the guard ends the wait.
asio::awaitable<Result<Admission>> readAdmitWithin(net::StopContextPtr ctx, net::ConnectionPtr conn,
                                                   std::string& line) {
  // Apart from the guard: g++ 12 mishandles the temporaries of a full expression that also
  // suspends.
  const auto ex = co_await asio::this_coro::executor;
  net::OpenGuard bound(ex, ctx, kAdmitTimeout, [conn] { conn->close(); });
  conn->setReadDeadline(net::Clock::now() + kAdmitTimeout);
  auto admission = co_await readAdmit(*conn, line);
  conn->setReadDeadline(net::kNoDeadline);
  co_return admission;
}

}  // namespace

Broker::Broker(net::EventLoops& loops, const Dial& dial, const ViewerLimits& limits)
    : eventLoops_(loops),
      table_(std::make_shared<LoopTable>(std::make_shared<LoopLoads>(loops.size()))),
      joins_(std::make_shared<Joins>()) {
  loops_.reserve(loops.size());
  for (std::size_t i = 0; i < loops.size(); ++i) {
    const auto ex = loops.executor(i);
    loops_.push_back({std::make_shared<Service>(ex, dial, limits, table_, i),
                      std::make_shared<net::StopContext>(ex)});
  }
}

Service::Census Broker::census() const {
  Service::Census all;
  for (const auto& loop : loops_) {
    const auto census = loop.service->census();
    all.consoles += census.consoles;
    all.viewers += census.viewers;
  }
  return all;
}

asio::awaitable<std::error_code> Broker::serve(net::StopContextPtr ctx, net::ListenerPtr listener) {
  if (!ctx || !listener) {
    co_return std::make_error_code(std::errc::invalid_argument);
  }
  const auto ex = co_await asio::this_coro::executor;
  // The end of the context closes the listener, which ends the accept (or its rest), and
  // reaches every loop. Leaving serve drops the watch, so a later stop leaves the caller's
  // listener alone.
  auto watch = ctx->onEnd([self = shared_from_this(), listener] {
    listener->close();
    for (std::size_t i = 0; i < self->loops_.size(); ++i) {
      asio::post(self->eventLoops_.executor(i), [stop = self->loops_[i].stop] { stop->end(); });
    }
  });
  for (;;) {
    auto accepted = co_await listener->accept();
    if (!accepted) {
      co_return ctx->ended() ? std::error_code{} : accepted.error();
    }
    startTask(ex, shared_from_this(), &Broker::admit, ctx, std::move(accepted).value(),
              std::string());
  }
}

HeldBroker Broker::hand() {
  HeldBroker held;
  for (const auto& loop : loops_) {
    loop.service->hand(held);
  }
  joins_->hand(held);
  for (const auto& [key, admitting] : admitting_) {
    auto released = admitting->conn->release();
    if (released) {
      held.admissions.push_back({std::move(released).value().take(), admitting->line});
    }
  }
  return held;
}

void Broker::resume(const net::StopContextPtr& ctx, HeldBroker held, const Reopen& reopen) {
  for (auto& console : held.consoles) {
    // Routed like a first join, so that later joins of the key find the same loop.
    auto routed = table_->route(console.key);
    loops_[routed.loop()].service->resume(std::move(console), reopen);
  }
  const auto ex = eventLoops_.executor(0);
  for (auto& admission : held.admissions) {
    auto adopted = net::ReleasedSocket(admission.fd).adopt(ex);
    if (adopted) {
      startTask(ex, shared_from_this(), &Broker::admit, ctx, std::move(adopted).value(),
                std::move(admission.line));
    }
  }
}

asio::awaitable<void> Broker::admit(net::StopContextPtr ctx, net::ConnectionPtr conn,
                                    std::string begun) {
  if (ctx->ended()) {
    conn->close();
    co_return;
  }
  // Read whole by an earlier image, which had not yet joined it.
  if (begun.ends_with('\n')) {
    begun.pop_back();
    auto admission = parseAdmit(begun);
    if (!admission) {
      conn->close();
      co_return;
    }
    co_await handOver(admission.value(), std::move(conn), std::move(begun));
    co_return;
  }
  auto admitting = std::make_shared<Admitting>(Admitting{conn, std::move(begun)});
  admitting_.emplace(admitting.get(), admitting);
  auto admission = co_await readAdmitWithin(ctx, conn, admitting->line);
  admitting_.erase(admitting.get());
  if (!admission) {
    conn->close();
    co_return;
  }
  co_await handOver(admission.value(), std::move(conn), std::move(admitting->line));
}

asio::awaitable<void> Broker::handOver(const Admission& admission, net::ConnectionPtr conn,
                                       std::string line) {
  const auto number = lastViewer_.fetch_add(1, std::memory_order_relaxed) + 1;
  auto routed = table_->route(admission.key);
  const auto target = routed.loop();
  const auto& loop = loops_[target];
  if (eventLoops_.at(target).get_executor().running_in_this_thread()) {
    joins_->begin(number, std::move(line), conn);
    co_await joinOnLoop(loop.service, loop.stop, joins_, admission, number, std::move(conn),
                        std::move(routed));
    co_return;
  }
  auto released = conn->release();
  if (!released) {
    conn->close();
    co_return;
  }
  joins_->send(number, std::move(line), std::move(released).value());
  net::spawnTask(
      eventLoops_.executor(target),
      joinOnLoop(loop.service, loop.stop, joins_, admission, number, nullptr, std::move(routed)));
}

void Joins::begin(std::uint64_t number, std::string line, net::ConnectionPtr conn) {
  const std::lock_guard lock(mu_);
  joining_.emplace(number, Joining{std::move(line), std::move(conn), std::nullopt});
}

void Joins::send(std::uint64_t number, std::string line, net::ReleasedSocket socket) {
  const std::lock_guard lock(mu_);
  joining_.emplace(number, Joining{std::move(line), nullptr, std::move(socket)});
}

std::optional<net::ReleasedSocket> Joins::arrive(std::uint64_t number) {
  const std::lock_guard lock(mu_);
  auto it = joining_.find(number);
  if (it == joining_.end() || !it->second.socket) {
    return std::nullopt;
  }
  return std::exchange(it->second.socket, std::nullopt);
}

void Joins::attach(std::uint64_t number, net::ConnectionPtr conn) {
  const std::lock_guard lock(mu_);
  if (auto it = joining_.find(number); it != joining_.end()) {
    it->second.conn = std::move(conn);
  }
}

void Joins::end(std::uint64_t number) {
  const std::lock_guard lock(mu_);
  joining_.erase(number);
}

void Joins::hand(HeldBroker& held) {
  const std::lock_guard lock(mu_);
  for (auto& [number, joining] : joining_) {
    // A framebuffer's join may be inside its handshake, which cannot be begun again; a line
    // the broker did not read itself (a test's) cannot be sent again.
    const auto admission = parseAdmit(joining.line);
    if (!admission || admission.value().kind == ConsoleKind::frame) {
      ++held.closed;
      continue;
    }
    int fd = -1;
    if (joining.socket) {
      fd = std::move(*joining.socket).take();
    } else if (joining.conn) {
      auto released = joining.conn->release();
      fd = released ? std::move(released).value().take() : -1;
    }
    if (fd >= 0) {
      held.admissions.push_back({fd, joining.line + '\n'});
    }
  }
}

}  // namespace zc::session
