#include "internal/session/service.h"

#include <utility>

#include "internal/net/stream_connection.h"
#include "internal/session/member_task.h"
#include "internal/session/rfb.h"

namespace zc::session {

std::string resourceKey(ConsoleKind kind, std::string_view scope, std::string_view name) {
  const auto kindWord = kindName(kind);
  std::string key;
  key.reserve(kindWord.size() + scope.size() + name.size() + 8);
  key.append(kindWord).push_back('\0');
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
    startTask(ex_, shared_from_this(), &Service::admit, ctx, std::move(accepted).value());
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
  const auto failed = co_await join(ctx, line.value(), conn);
  if (failed) {
    conn->close();
  }
}

// The admission is taken by reference: g++ 12 destroys a prvalue argument of a coroutine twice.
asio::awaitable<std::error_code> Service::join(net::StopContextPtr ctx, const Admission& admission,
                                               net::ConnectionPtr conn) {
  const bool terminal = isTerminal(admission.kind);
  // An admission line never names an empty field; a caller that builds one is refused here.
  if (admission.scope.empty() || admission.name.empty() || admission.grant.empty()) {
    co_return make_error_code(terminal ? Errc::not_a_terminal : Errc::not_a_framebuffer);
  }
  auto key = resourceKey(admission.kind, admission.scope, admission.name);
  if (terminal) {
    co_return co_await joinTerminal(std::move(ctx), std::move(key), admission.grant,
                                    std::move(conn));
  }
  co_return co_await joinFramebuffer(std::move(ctx), std::move(key), admission.grant,
                                     std::move(conn));
}

asio::awaitable<std::error_code> Service::joinTerminal(net::StopContextPtr ctx, std::string key,
                                                       std::string grant, net::ConnectionPtr conn) {
  std::shared_ptr<TerminalConsole> console;
  auto found = co_await awaitOpening(key);
  if (found) {
    // The kind is part of the key: a terminal key never holds a framebuffer.
    console = std::get<std::shared_ptr<TerminalConsole>>(*found);
  } else {
    GateHold opening(*this, key);
    auto dialed = co_await dial_(ctx, std::move(grant));
    if (!dialed) {
      co_return make_error_code(Errc::console_not_open);
    }
    console = std::make_shared<TerminalConsole>(ex_, std::move(dialed).value(),
                                                forgetter<TerminalConsole>(key));
    byKey_.emplace(key, console);
  }
  console->join(++next_, std::move(conn));
  co_return std::error_code{};
}

asio::awaitable<std::error_code> Service::joinFramebuffer(net::StopContextPtr ctx, std::string key,
                                                          std::string grant,
                                                          net::ConnectionPtr conn) {
  std::shared_ptr<FramebufferConsole> console;
  auto found = co_await awaitOpening(key);
  if (found) {
    console = std::get<std::shared_ptr<FramebufferConsole>>(*found);
  } else {
    GateHold opening(*this, key);
    auto dialed = co_await dial_(ctx, std::move(grant));
    if (!dialed) {
      co_return make_error_code(Errc::console_not_open);
    }
    auto server = std::move(dialed).value();
    auto init = co_await handshake(ctx, server);
    if (!init) {
      server->close();
      co_return init.error();
    }
    console = std::make_shared<FramebufferConsole>(ex_, std::move(server), std::move(init).value(),
                                                   forgetter<FramebufferConsole>(key));
    byKey_.emplace(key, console);
  }
  co_return co_await console->join(++next_, std::move(conn));
}

asio::awaitable<std::optional<OpenConsole>> Service::awaitOpening(const std::string& key) {
  for (;;) {
    if (auto it = byKey_.find(key); it != byKey_.end()) {
      co_return it->second;
    }
    auto gate = opening_.find(key);
    if (gate == opening_.end()) {
      co_return std::nullopt;
    }
    // The opening join's GateHold cancels the wait, whatever the outcome; then look again.
    auto held = gate->second;
    co_await held->released.async_wait(net::use_nothrow);
  }
}

template <class Console>
std::function<void(const Console&)> Service::forgetter(const std::string& key) {
  // Weak: the registry holds the console, and a console must not hold the registry.
  return [service = weak_from_this(), key](const Console& console) {
    auto self = service.lock();
    if (!self) {
      return;
    }
    auto it = self->byKey_.find(key);
    if (it == self->byKey_.end()) {
      return;
    }
    const auto* held = std::get_if<std::shared_ptr<Console>>(&it->second);
    if (held != nullptr && held->get() == &console) {
      self->byKey_.erase(it);
    }
  };
}

const OpenConsole* Service::registered(const std::string& key) const {
  auto it = byKey_.find(key);
  return it == byKey_.end() ? nullptr : &it->second;
}

}  // namespace zc::session
