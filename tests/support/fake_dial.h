// A Dial that opens in-memory consoles: each dial hands the service one end of a fresh socket
// pair and keeps the other end, so a test can speak as the console.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/local/connect_pair.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "internal/net/io.h"
#include "internal/net/stream_connection.h"
#include "internal/session/service.h"

namespace zc::test {

struct FakeConsoles {
  int dials = 0;
  std::vector<std::string> grants;
  std::vector<net::ConnectionPtr> consoles;  // the console's side of each dial, in order
  std::chrono::milliseconds delay{0};        // how long each dial takes
  bool fail = false;
  // Each dial answers nothing until the stop context it was given ends, and then fails: a
  // console that hangs while it opens.
  bool hang = false;
};

inline asio::awaitable<Result<net::ConnectionPtr>> fakeDial(std::shared_ptr<FakeConsoles> state,
                                                            std::string grant,
                                                            net::StopContextPtr ctx = nullptr) {
  ++state->dials;
  state->grants.push_back(grant);
  if (state->hang) {
    if (ctx) {
      co_await ctx->wait();
    }
    co_return Errc::console_not_open;
  }
  const auto ex = co_await asio::this_coro::executor;
  if (state->delay.count() > 0) {
    asio::steady_timer wait(ex, state->delay);
    co_await wait.async_wait(net::use_nothrow);
  }
  if (state->fail) {
    co_return Errc::console_not_open;
  }
  asio::local::stream_protocol::socket ours(ex), theirs(ex);
  asio::local::connect_pair(ours, theirs);
  state->consoles.push_back(net::makeConnection(std::move(theirs)));
  co_return net::makeConnection(std::move(ours));
}

inline session::Dial dialInto(std::shared_ptr<FakeConsoles> state) {
  return [state](net::StopContextPtr ctx, std::string grant) {
    return fakeDial(state, std::move(grant), std::move(ctx));
  };
}

// Reads exactly n bytes, or what came before the stream failed.
inline asio::awaitable<std::string> readExactly(net::Connection& conn, std::size_t n) {
  std::string out(n, '\0');
  const auto got = co_await net::readExactly(conn, asio::buffer(out));
  out.resize(got.n);
  co_return out;
}

// Reads until the stream fails; gives what came and the failure.
inline asio::awaitable<std::pair<std::string, std::error_code>> readToEnd(net::Connection& conn) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [k, ec] = co_await conn.read(asio::buffer(buf));
    out.append(buf, k);
    if (ec) {
      co_return std::pair{out, ec};
    }
  }
}

}  // namespace zc::test
