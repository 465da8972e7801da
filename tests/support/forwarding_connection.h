// A Connection that passes every call on to another one; tests override the calls they watch
// or reshape.
#pragma once

#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "internal/net/connection.h"

namespace zc::test {

// Holds one shared connection and hands it reads, writes, waits, deadlines and close, keeping no
// buffer or state of its own. Awaited and try calls take separate paths, so a subclass that
// watches all consumed bytes must override both read and tryRead.
class ForwardingConnection : public net::Connection {
 public:
  // Must not be null: the calls dereference it unchecked.
  explicit ForwardingConnection(net::ConnectionPtr inner) : inner_(std::move(inner)) {}

  asio::awaitable<net::IoResult> read(asio::mutable_buffer buf) override {
    co_return co_await inner_->read(buf);
  }
  // Without this override the base class's own version would run, bypassing the wrapped
  // connection.
  net::IoResult tryRead(asio::mutable_buffer buf) override { return inner_->tryRead(buf); }
  asio::awaitable<void> waitReadable() override { co_await inner_->waitReadable(); }
  net::IoResult tryPeek(asio::mutable_buffer buf) override { return inner_->tryPeek(buf); }
  // The span is only a view, so the buffer array and its bytes must outlive the await.
  asio::awaitable<net::IoResult> writeV(std::span<const asio::const_buffer> bufs) override {
    co_return co_await inner_->writeV(bufs);
  }
  net::IoResult tryWriteV(std::span<const asio::const_buffer> bufs) override {
    return inner_->tryWriteV(bufs);
  }
  asio::awaitable<void> waitWritable() override { co_await inner_->waitWritable(); }
  std::error_code close() override { return inner_->close(); }
  void setReadDeadline(net::Deadline t) override { inner_->setReadDeadline(t); }
  void setWriteDeadline(net::Deadline t) override { inner_->setWriteDeadline(t); }

 protected:
  const net::ConnectionPtr& inner() const { return inner_; }

 private:
  net::ConnectionPtr inner_;
};

}  // namespace zc::test
