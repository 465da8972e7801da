// The agent's side of the opening handshake, for tests that play the agent by hand.
#pragma once

#include <regex>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>

#include "internal/net/connection.h"
#include "internal/websocket/handshake.h"

namespace zc::test {

inline const std::string kToken = "Console_token-0123456789";

// Reads what the broker sends up to the end of the request head.
inline asio::awaitable<std::string> readRequest(net::Connection& conn) {
  std::string out;
  char c = 0;
  while (!out.ends_with("\r\n\r\n")) {
    auto [n, ec] = co_await conn.read(asio::buffer(&c, 1));
    if (ec) {
      break;
    }
    out += c;
  }
  co_return out;
}

inline std::string keyOf(const std::string& request) {
  static const std::regex key("\r\nSec-WebSocket-Key: ([^\r]*)\r\n");
  std::smatch m;
  return std::regex_search(request, m, key) ? m[1].str() : "";
}

inline std::string answer(const std::string& request) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         websocket::acceptValue(keyOf(request)) + "\r\n\r\n";
}

}  // namespace zc::test
