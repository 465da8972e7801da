// A broker over event loops of its own, serving from loop 0 on a loopback port or on a Unix
// socket, for tests that speak to it as admin sites do.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "internal/net/stream_connection.h"
#include "internal/net/task.h"
#include "internal/net/tcp.h"
#include "internal/net/unix.h"
#include "internal/session/broker.h"
#include "tests/support/registry.h"
#include "tests/support/running_loops.h"

namespace zc::test {

class ServingBroker {
 public:
  // Listens on a loopback port the system picks, or on the Unix socket at `socketPath`.
  ServingBroker(std::size_t loops, const session::Dial& dial, std::string socketPath = "")
      : running_(loops), broker_(std::make_shared<session::Broker>(running_.loops(), dial)),
        socketPath_(std::move(socketPath)) {
    const auto listening = running_.on<int>(0, [this]() -> asio::awaitable<int> {
      const auto ex = co_await asio::this_coro::executor;
      stop_ = std::make_shared<net::StopContext>(ex);
      net::ListenerPtr listener;
      int port = 0;
      if (socketPath_.empty()) {
        auto tcp = net::listenTcp(ex, "127.0.0.1:0");
        if (tcp) {
          listener = tcp.value();
          port = tcp.value()->endpoint().port();
        }
      } else if (auto local = net::listenUnix(ex, socketPath_)) {
        listener = local.value();
      }
      if (!listener) {
        co_return -1;
      }
      net::spawnTask(ex,
                     [](std::shared_ptr<session::Broker> b, net::StopContextPtr stop,
                        net::ListenerPtr l, std::atomic<int>& out) -> asio::awaitable<void> {
                       out = (co_await b->serve(std::move(stop), std::move(l))) ? 1 : 0;
                     }(broker_, stop_, listener, served_));
      co_return port;
    });
    EXPECT_NE(listening.value_or(-1), -1) << "the broker does not listen";
    port_ = static_cast<std::uint16_t>(std::max(listening.value_or(0), 0));
  }
  ServingBroker(const ServingBroker&) = delete;
  ServingBroker& operator=(const ServingBroker&) = delete;
  // The loops stop before anything their tasks use goes.
  ~ServingBroker() { running_.halt(); }

  // The loopback port it listens on; 0 on a Unix socket.
  std::uint16_t port() const { return port_; }
  // A connection to it, as an admin site makes one, on `io`.
  net::ConnectionPtr connect(asio::io_context& io) const {
    if (socketPath_.empty()) {
      asio::ip::tcp::socket s(io);
      s.connect({asio::ip::address_v4::loopback(), port_});
      return net::makeConnection(std::move(s));
    }
    asio::local::stream_protocol::socket s(io);
    s.connect(asio::local::stream_protocol::endpoint(socketPath_));
    return net::makeConnection(std::move(s));
  }
  const session::Broker& broker() const { return *broker_; }
  RunningLoops& running() { return running_; }

  // How many viewers the console of `key` has, counted on its loop; 0 when it has none.
  std::size_t viewers(const std::string& key) {
    const auto loop = broker_->table().placed(key);
    if (!loop) {
      return 0;
    }
    const auto count = running_.on<std::size_t>(*loop, [&]() -> asio::awaitable<std::size_t> {
      co_return viewerNumbers(broker_->service(*loop), key).size();
    });
    return count.value_or(0);
  }

  // Ends the broker's stop context, as a stop signal does; gives serve's result: no error
  // (false), an error (true), or nothing if it has not returned within the bound.
  std::optional<bool> stop() {
    running_.on<bool>(0, [this]() -> asio::awaitable<bool> {
      stop_->end();
      co_return true;
    });
    if (!RunningLoops::waitFor([this] { return served_ != -1; })) {
      return std::nullopt;
    }
    return served_ == 1;
  }

 private:
  RunningLoops running_;
  std::shared_ptr<session::Broker> broker_;
  const std::string socketPath_;
  net::StopContextPtr stop_;
  std::atomic<int> served_{-1};
  std::uint16_t port_ = 0;
};

}  // namespace zc::test
