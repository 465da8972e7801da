#include "internal/session/console.h"

#include <array>
#include <string>
#include <utility>

#include "internal/net/released_socket.h"

namespace zc::session {
namespace {
constexpr std::array kKinds = {ConsoleKind::terminal, ConsoleKind::jail, ConsoleKind::container,
                               ConsoleKind::frame};
}  // namespace

std::string_view kindName(ConsoleKind kind) {
  switch (kind) {
  case ConsoleKind::terminal:
    return "terminal";
  case ConsoleKind::jail:
    return "jail";
  case ConsoleKind::container:
    return "container";
  case ConsoleKind::frame:
    return "frame";
  }
  return {};
}

std::optional<ConsoleKind> parseKind(std::string_view word) {
  for (const auto kind : kKinds) {
    if (word == kindName(kind)) {
      return kind;
    }
  }
  return std::nullopt;
}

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

bool ConsoleEnd::end(net::Connection& conn) {
  if (ended_) {
    return false;
  }
  ended_ = true;
  conn.close();
  if (auto forget = std::exchange(forget_, nullptr)) {
    forget();
  }
  return true;
}

std::optional<HeldConsole> ConsoleEnd::handOver(net::Connection& conn, std::string key) const {
  if (ended_) {
    return std::nullopt;
  }
  HeldConsole held;
  auto released = conn.handOver(held.agent);
  if (!released) {
    return std::nullopt;
  }
  held.key = std::move(key);
  held.fd = std::move(released).value().take();
  return held;
}

}  // namespace zc::session
