// A broker over event loops of its own, serving on a loopback port from loop 0, for tests
// that speak to it as admin sites do.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "internal/net/task.h"
#include "internal/net/tcp.h"
#include "internal/session/broker.h"
#include "tests/support/registry.h"
#include "tests/support/running_loops.h"

namespace zc::test {

class ServingBroker {
 public:
  ServingBroker(std::size_t loops, const session::Dial& dial)
      : running_(loops), broker_(std::make_shared<session::Broker>(running_.loops(), dial)) {
    const auto port = running_.on<std::uint16_t>(0, [this]() -> asio::awaitable<std::uint16_t> {
      const auto ex = co_await asio::this_coro::executor;
      stop_ = std::make_shared<net::StopContext>(ex);
      auto listener = net::listenTcp(ex, "127.0.0.1:0");
      if (!listener) {
        co_return 0;
      }
      net::spawnTask(ex,
                     [](std::shared_ptr<session::Broker> b, net::StopContextPtr stop,
                        net::ListenerPtr l, std::atomic<int>& out) -> asio::awaitable<void> {
                       out = (co_await b->serve(std::move(stop), std::move(l))) ? 1 : 0;
                     }(broker_, stop_, listener.value(), served_));
      co_return listener.value()->endpoint().port();
    });
    port_ = port.value_or(0);
    EXPECT_NE(port_, 0) << "the broker does not listen";
  }
  ServingBroker(const ServingBroker&) = delete;
  ServingBroker& operator=(const ServingBroker&) = delete;
  // The loops stop before anything their tasks use goes.
  ~ServingBroker() { running_.halt(); }

  std::uint16_t port() const { return port_; }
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
  net::StopContextPtr stop_;
  std::atomic<int> served_{-1};
  std::uint16_t port_ = 0;
};

}  // namespace zc::test
