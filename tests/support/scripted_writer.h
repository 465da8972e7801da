// A connection that takes writes step by step, as a test scripts them.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "internal/net/connection.h"

namespace zc::test {

// A connection whose write calls do what the test says, one step per call: take at most
// `bytes`, then report `ec`.
class ScriptedWriter final : public net::Connection {
 public:
  struct Step {
    std::size_t bytes;
    std::error_code ec;
  };
  explicit ScriptedWriter(std::vector<Step> steps) : steps_(std::move(steps)) {}

  asio::awaitable<net::IoResult> read(asio::mutable_buffer) override {
    co_return net::IoResult{0, asio::error::eof};
  }
  asio::awaitable<net::IoResult> writeV(std::span<const asio::const_buffer> bufs) override {
    const auto step = steps_.at(calls++);
    std::string all;
    for (const auto& buf : bufs) {
      all.append(static_cast<const char*>(buf.data()), buf.size());
    }
    const auto n = std::min(step.bytes, all.size());
    received.append(all, 0, n);
    co_return net::IoResult{n, step.ec};
  }
  std::error_code close() override { return {}; }
  void setReadDeadline(net::Deadline) override {}
  void setWriteDeadline(net::Deadline) override {}

  std::size_t calls = 0;
  std::string received;

 private:
  std::vector<Step> steps_;
};

}  // namespace zc::test
