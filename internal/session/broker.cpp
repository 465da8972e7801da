#include "internal/session/broker.h"

#include <utility>
#include <variant>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "internal/net/open_guard.h"
#include "internal/net/released_socket.h"
#include "internal/net/task.h"
#include "internal/session/member_task.h"

namespace zc::session {
namespace {

// An admin site's connection as it reaches its console's loop: the connection itself when that
// is the loop that accepted it, else its socket, released there.
using Arriving = std::variant<net::ConnectionPtr, net::ReleasedSocket>;

// The one way a viewer joins, on the loop of its console: adopts a released socket, joins, and
// closes the connection if that fails. The route is let go before the admin site can see the
// failure, so that by then nothing of it is left; on success a console opened has taken a hold
// of its own. Started on another loop, it owns only what lives there or in the table, so that
// dropping it with its loop frees nothing of another.
asio::awaitable<void> joinOnLoop(std::shared_ptr<Service> service, net::StopContextPtr stop,
                                 Admission admission, std::uint64_t number, Arriving site,
                                 LoopTable::Hold routed) {
  net::ConnectionPtr conn;
  if (auto* released = std::get_if<net::ReleasedSocket>(&site)) {
    auto adopted = std::move(*released).adopt(co_await asio::this_coro::executor);
    if (!adopted) {
      co_return;
    }
    conn = std::move(adopted).value();
  } else {
    conn = std::get<net::ConnectionPtr>(std::move(site));
  }
  const auto failed = co_await service->join(std::move(stop), admission, number, conn);
  routed.reset();
  if (failed) {
    conn->close();
  }
}

// Reads the admission line within kAdmitTimeout. The reader waits for input outside its
// reads, where no deadline reaches: the guard ends the wait.
asio::awaitable<Result<Admission>> readAdmitWithin(net::StopContextPtr ctx,
                                                   std::shared_ptr<Broker::Admitting> admitting) {
  const auto conn = admitting->conn;
  // Apart from the guard: g++ 12 mishandles the temporaries of a full expression that also
  // suspends.
  const auto ex = co_await asio::this_coro::executor;
  net::OpenGuard bound(ex, ctx, kAdmitTimeout, [conn] { conn->close(); });
  conn->setReadDeadline(net::Clock::now() + kAdmitTimeout);
  auto line = co_await readAdmit(*conn, admitting->line);
  conn->setReadDeadline(net::kNoDeadline);
  co_return line;
}

}  // namespace

Broker::Broker(net::EventLoops& loops, const Dial& dial, const ViewerLimits& limits)
    : eventLoops_(loops),
      table_(std::make_shared<LoopTable>(std::make_shared<LoopLoads>(loops.size()))) {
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

std::vector<std::shared_ptr<Broker::Admitting>> Broker::admitting() const {
  std::vector<std::shared_ptr<Admitting>> all;
  for (const auto& [key, admitting] : admitting_) {
    all.push_back(admitting);
  }
  return all;
}

asio::awaitable<void> Broker::admit(net::StopContextPtr ctx, net::ConnectionPtr conn,
                                    std::string begun) {
  if (ctx->ended()) {
    conn->close();
    co_return;
  }
  auto admitting = std::make_shared<Admitting>(Admitting{conn, std::move(begun)});
  admitting_.emplace(admitting.get(), admitting);
  auto line = co_await readAdmitWithin(ctx, admitting);
  admitting_.erase(admitting.get());
  if (!line) {
    conn->close();
    co_return;
  }
  co_await handOver(line.value(), std::move(conn));
}

asio::awaitable<void> Broker::handOver(const Admission& admission, net::ConnectionPtr conn) {
  const auto number = lastViewer_.fetch_add(1, std::memory_order_relaxed) + 1;
  auto routed = table_->route(admission.key);
  const auto target = routed.loop();
  const auto& loop = loops_[target];
  if (eventLoops_.at(target).get_executor().running_in_this_thread()) {
    Arriving site(std::move(conn));
    co_await joinOnLoop(loop.service, loop.stop, admission, number, std::move(site),
                        std::move(routed));
    co_return;
  }
  auto released = conn->release();
  if (!released) {
    conn->close();
    co_return;
  }
  net::spawnTask(eventLoops_.executor(target),
                 joinOnLoop(loop.service, loop.stop, admission, number,
                            Arriving(std::move(released).value()), std::move(routed)));
}

}  // namespace zc::session
