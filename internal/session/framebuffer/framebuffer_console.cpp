#include "internal/session/framebuffer/framebuffer_console.h"

#include <cstddef>
#include <utility>

#include "internal/base/error.h"
#include "internal/net/released_socket.h"
#include "internal/session/framebuffer/rfb.h"
#include "internal/session/member_task.h"

namespace zc::session {
namespace {
// What a server sends unasked, and a viewer after its handshake, is read this much at a time
// and dropped.
constexpr std::size_t kDrainBytes = 4096;
}  // namespace

FramebufferConsole::FramebufferConsole(ConsoleSetup setup, net::ConnectionPtr conn,
                                       std::vector<std::byte> serverInit)
    : ex_(std::move(setup.ex)), conn_(std::move(conn)), serverInit_(std::move(serverInit)),
      end_(std::move(setup.forget)) {}

asio::awaitable<Result<std::shared_ptr<FramebufferConsole>>>
FramebufferConsole::open(ConsoleSetup setup, net::StopContextPtr ctx, net::ConnectionPtr server) {
  auto init = co_await handshake(std::move(ctx), server);
  if (!init) {
    server->close();
    co_return init.error();
  }
  co_return std::make_shared<FramebufferConsole>(std::move(setup), std::move(server),
                                                 std::move(init).value());
}

asio::awaitable<std::error_code> FramebufferConsole::join(std::uint64_t number,
                                                          net::ConnectionPtr site) {
  watch();
  viewers_.emplace(number, false);
  Member member(shared_from_this(), number);
  auto [n, ec] = co_await site->write(asio::buffer(kProtocolVersion));
  if (ec) {
    co_return ec;
  }
  if (auto it = viewers_.find(number); it != viewers_.end()) {
    it->second = true;
  }
  // The reader starts once the ProtocolVersion is out, so its replies follow it on the wire
  // even when a viewer speaks first.
  startTask(ex_, shared_from_this(), &FramebufferConsole::readViewer, std::move(member),
            std::move(site), false);
  co_return std::error_code{};
}

void FramebufferConsole::rejoin(std::uint64_t number, net::ConnectionPtr site) {
  watch();
  viewers_.emplace(number, true);
  greeted_.emplace(number, site);
  startTask(ex_, shared_from_this(), &FramebufferConsole::readViewer,
            Member(shared_from_this(), number), std::move(site), true);
}

void FramebufferConsole::watch() {
  if (!watching_) {
    watching_ = true;
    startTask(ex_, shared_from_this(), &FramebufferConsole::watchServer);
  }
}

std::optional<HeldConsole> FramebufferConsole::hand(std::string key) {
  auto held = end_.handOver(*conn_, std::move(key));
  if (!held) {
    return held;
  }
  held->framebuffer = true;
  held->serverInit.assign(reinterpret_cast<const char*>(serverInit_.data()), serverInit_.size());
  held->viewers.reserve(greeted_.size());
  for (const auto& [number, site] : greeted_) {
    auto socket = site->release();
    if (socket) {
      held->viewers.push_back({std::move(socket).value().take(), number, {}});
    }
  }
  return held;
}

void FramebufferConsole::leave(std::uint64_t number) {
  auto it = viewers_.find(number);
  if (it == viewers_.end()) {
    return;
  }
  const bool reached = it->second;
  viewers_.erase(it);
  greeted_.erase(number);
  if (!reached && viewers_.empty()) {
    close();
  }
}

void FramebufferConsole::close() {
  if (!end_.end(*conn_)) {
    return;
  }
  // Its viewers stay connected: each viewer's reader holds its connection until it leaves.
  viewers_.clear();
  greeted_.clear();
}

asio::awaitable<void> FramebufferConsole::watchServer() {
  // The broker asks the server for nothing, but a server may still speak unasked (a bell, its
  // clipboard); that is dropped. An idle server holds no buffer.
  for (;;) {
    const auto in = co_await conn_->readWhenThere(kDrainBytes);
    if (in.got.ec) {
      break;
    }
  }
  // A server that has ended (a restarted VM, perhaps at another size) is dialed again by the
  // next join, which then gets its new ServerInit.
  close();
}

// The membership is held for the task's life alone: its end takes the viewer out.
asio::awaitable<void> FramebufferConsole::readViewer(Member member, net::ConnectionPtr site,
                                                     bool greeted) {
  if (!greeted) {
    // One suspension a statement: g++ 12 mishandles a condition that suspends twice.
    auto failed = co_await viewerSecurity(*site);
    if (!failed) {
      failed = co_await viewerScreen(*site, serverInit_);
    }
    if (!failed && viewers_.contains(member.number())) {
      greeted_.emplace(member.number(), site);
    }
  }
  // Whatever a viewer sends after its handshake, or instead of it, has nowhere to go. An idle
  // viewer holds no buffer: it is taken only once input is there.
  for (;;) {
    const auto in = co_await site->readWhenThere(kDrainBytes);
    if (in.got.ec) {
      break;
    }
  }
}

}  // namespace zc::session
