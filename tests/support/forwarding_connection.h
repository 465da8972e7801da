// A Connection that passes every call on to another one; tests override the calls they watch
// or reshape.
#pragma once

#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "internal/net/connection.h"

namespace zc::test {

class ForwardingConnection : public net::Connection {
 public:
  explicit ForwardingConnection(net::ConnectionPtr inner) : inner_(std::move(inner)) {}

  asio::awaitable<net::IoResult> Read(asio::mutable_buffer buf) override {
    co_return co_await inner_->Read(buf);
  }
  net::IoResult TryRead(asio::mutable_buffer buf) override { return inner_->TryRead(buf); }
  asio::awaitable<void> WaitReadable() override { co_await inner_->WaitReadable(); }
  net::IoResult TryPeek(asio::mutable_buffer buf) override { return inner_->TryPeek(buf); }
  asio::awaitable<net::IoResult> WriteV(std::span<const asio::const_buffer> bufs) override {
    co_return co_await inner_->WriteV(bufs);
  }
  net::IoResult TryWriteV(std::span<const asio::const_buffer> bufs) override {
    return inner_->TryWriteV(bufs);
  }
  asio::awaitable<void> WaitWritable() override { co_await inner_->WaitWritable(); }
  std::error_code Close() override { return inner_->Close(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  void SetReadDeadline(net::Deadline t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(net::Deadline t) override { inner_->SetWriteDeadline(t); }

 protected:
  const net::ConnectionPtr& inner() const { return inner_; }

 private:
  net::ConnectionPtr inner_;
};

}  // namespace zc::test
