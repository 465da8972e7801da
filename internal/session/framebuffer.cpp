// Framebuffer consoles: one RFB handshake with the server per console key, whose ServerInit
// then answers the handshake of every viewer. Nothing else flows either way; the server is
// only watched for its end.
#include <utility>

#include "internal/session/rfb.h"
#include "internal/session/service.h"

namespace zc::session {

namespace {
constexpr std::size_t kReadBytes = 4096;
}  // namespace

asio::awaitable<std::error_code> Service::joinFramebuffer(net::StopContextPtr ctx,
                                                          std::string scope, std::string kind,
                                                          std::string name, std::string grant,
                                                          net::ConnectionPtr conn) {
  if (kind != "frame" || scope.empty() || name.empty() || grant.empty() || !conn || !dial_) {
    co_return make_error_code(Errc::not_a_framebuffer);
  }
  auto key = resourceKey(kind, scope, name);
  auto att = co_await awaitOpening(key);
  if (!att) {
    GateHold opening(*this, key);
    auto dialed = co_await dial_(ctx, std::move(grant));
    if (!dialed) {
      co_return make_error_code(Errc::console_not_open);
    }
    auto console = std::move(dialed).value();
    auto init = co_await handshake(ctx, console);
    if (!init) {
      console->close();
      co_return init.error();
    }
    att = std::make_shared<Attachment>(ex_, std::move(console), false, std::move(init).value());
    byKey_.emplace(key, att);
    start(&Service::watchFramebuffer, key, att);
  }
  const auto number = registerViewer(*att, std::make_shared<Viewer>(conn, false, ex_));
  auto [n, ec] = co_await conn->write(asio::buffer(kProtocolVersion));
  if (ec) {
    dropUnreachedViewer(key, number, att);
    co_return make_error_code(Errc::console_not_open);
  }
  // The reader starts once the ProtocolVersion is out, so its replies follow it on the wire
  // even when a viewer speaks first. It shares the attachment's ServerInit, not a copy.
  start(&Service::readViewer, std::move(key), number, std::move(conn),
        std::shared_ptr<const std::vector<std::byte>>(att, &att->serverInit));
  co_return std::error_code{};
}

void Service::dropUnreachedViewer(const std::string& key, std::uint64_t number,
                                  const AttachmentPtr& att) {
  att->viewers.erase(number);
  if (att->viewers.empty()) {
    closeFramebuffer(key, att);
  }
}

void Service::closeFramebuffer(const std::string& key, const AttachmentPtr& att) {
  // A newer console may hold the key by now; only this one is taken out.
  if (auto it = byKey_.find(key); it != byKey_.end() && it->second == att) {
    byKey_.erase(it);
  }
  // Its viewers stay connected: each viewer's reader holds its connection until it leaves.
  att->viewers.clear();
  att->closeConn();
}

asio::awaitable<void> Service::watchFramebuffer(std::string key, AttachmentPtr att) {
  // The broker asks the server for nothing, but a server may still speak unasked (a bell, its
  // clipboard); that is dropped. An idle server holds no buffer.
  for (;;) {
    const auto in = co_await att->conn->readWhenThere(kReadBytes);
    if (in.got.ec) {
      break;
    }
  }
  // A server that has ended (a restarted VM, perhaps at another size) is dialed again by the
  // next join, which then gets its new ServerInit.
  closeFramebuffer(key, att);
}

asio::awaitable<void>
Service::readViewer(std::string key, std::uint64_t number, net::ConnectionPtr conn,
                    std::shared_ptr<const std::vector<std::byte>> serverInit) {
  if (!co_await viewerSecurity(*conn)) {
    co_await viewerScreen(*conn, *serverInit);
  }
  // Whatever a viewer sends after its handshake, or instead of it, has nowhere to go. An idle
  // viewer holds no buffer: it is taken only once input is there.
  for (;;) {
    const auto in = co_await conn->readWhenThere(kReadBytes);
    if (in.got.ec) {
      break;
    }
  }
  detach(key, number);
}

}  // namespace zc::session
