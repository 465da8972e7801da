#include "internal/session/service.h"

#include <utility>

#include "internal/net/stream_connection.h"
#include "internal/net/task.h"
#include "internal/session/admit.h"

namespace zc::session {

bool terminalKind(std::string_view kind) {
  return kind == "terminal" || kind == "jail" || kind == "container";
}

std::string resourceKey(std::string_view kind, std::string_view scope, std::string_view name) {
  std::string key;
  key.reserve(kind.size() + scope.size() + name.size() + 8);
  key.append(kind).push_back('\0');
  // A scope may hold zero bytes, and then "a\0b","c" and "a","b\0c" would name one console.
  // Such a scope is written after its length, behind a second zero byte that no other key has
  // there (scopes are never empty).
  if (scope.find('\0') != std::string_view::npos) {
    key.push_back('\0');
    key.append(std::to_string(scope.size())).push_back('\0');
  }
  key.append(scope).push_back('\0');
  key.append(name);
  return key;
}

Service::Service(asio::any_io_executor ex, Dial dial)
    : ex_(std::move(ex)), dial_(std::move(dial)) {}

asio::awaitable<std::error_code> Service::serve(net::StopContextPtr ctx,
                                                net::ListenerPtr listener) {
  if (!ctx || !listener || !dial_) {
    co_return make_error_code(Errc::console_not_open);
  }
  // The listener watcher: the end of the context closes the listener, which ends the accept.
  // Leaving serve drops the watch, so a later stop leaves the caller's listener alone.
  auto watch = ctx->onEnd([listener] { listener->close(); });
  for (;;) {
    auto accepted = co_await listener->accept();
    if (!accepted) {
      co_return ctx->ended() ? std::error_code{} : accepted.error();
    }
    start(&Service::admit, ctx, std::move(accepted).value());
  }
}

asio::awaitable<void> Service::admit(net::StopContextPtr ctx, net::ConnectionPtr conn) {
  if (ctx->ended()) {
    conn->close();
    co_return;
  }
  conn->setReadDeadline(net::Clock::now() + kAdmitTimeout);
  auto line = co_await readAdmit(*conn);
  conn->setReadDeadline(net::kNoDeadline);
  if (!line) {
    conn->close();
    co_return;
  }
  auto& [scope, kind, name, grant] = line.value();
  if (co_await join(ctx, scope, kind, name, grant, conn)) {
    conn->close();
  }
}

asio::awaitable<std::error_code> Service::join(net::StopContextPtr ctx, std::string scope,
                                               std::string kind, std::string name,
                                               std::string grant, net::ConnectionPtr conn) {
  if (terminalKind(kind)) {
    co_return co_await joinTerminal(std::move(ctx), std::move(scope), std::move(kind),
                                    std::move(name), std::move(grant), std::move(conn));
  }
  co_return co_await joinFramebuffer(std::move(ctx), std::move(scope), std::move(kind),
                                     std::move(name), std::move(grant), std::move(conn));
}

asio::awaitable<AttachmentPtr> Service::awaitOpening(const std::string& key) {
  for (;;) {
    if (auto it = byKey_.find(key); it != byKey_.end()) {
      co_return it->second;
    }
    auto gate = opening_.find(key);
    if (gate == opening_.end()) {
      co_return nullptr;
    }
    // The opening join's GateHold cancels the wait, whatever the outcome; then look again.
    auto held = gate->second;
    co_await held->released.async_wait(net::use_nothrow);
  }
}

std::uint64_t Service::registerViewer(Attachment& att, ViewerPtr viewer) {
  const auto number = ++next_;
  att.viewers.emplace(number, std::move(viewer));
  return number;
}

AttachmentPtr Service::registered(const std::string& key) const {
  auto it = byKey_.find(key);
  return it == byKey_.end() ? nullptr : it->second;
}

void Service::detach(const std::string& key, std::uint64_t number) {
  auto it = byKey_.find(key);
  if (it == byKey_.end()) {
    return;
  }
  auto att = it->second;
  ViewerPtr viewer;
  if (auto v = att->viewers.find(number); v != att->viewers.end()) {
    viewer = std::move(v->second);
    att->viewers.erase(v);
  }
  const bool emptied = att->terminal && att->viewers.empty();
  if (emptied) {
    byKey_.erase(it);
  }
  if (viewer) {
    viewer->close();
  }
  if (emptied) {
    att->closeConn();
  }
  // The viewer gone may have been the one the console reader waited for.
  if (att->terminal) {
    att->readerWake->cancel();
  }
}

}  // namespace zc::session
