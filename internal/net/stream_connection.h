// Connection over an Asio stream: Unix and TCP sockets, and TLS over TCP.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "internal/base/error.h"
#include "internal/net/connection.h"
#include "internal/net/io_error.h"
#include "internal/net/peer_end.h"
#include "internal/net/platform.h"
#include "internal/net/released_socket.h"
#include "internal/net/use_nothrow.h"

namespace zc::net {

// One direction's deadline. While one is set, a timer armed once for it cancels whichever
// operation of that direction is pending when it passes (per-operation cancellation, so the
// other direction goes on); operations started after it has passed fail at once. Arming once
// per deadline, not per operation, keeps a line read a byte at a time cheap.
class DeadlineGuard {
 public:
  explicit DeadlineGuard(const asio::any_io_executor& ex) : timer_(ex) {}

  void set(Deadline t) {
    if (t == deadline_) {
      return;
    }
    deadline_ = t;
    disarm();
  }
  bool active() const { return deadline_ != kNoDeadline; }
  bool passed() const { return active() && Clock::now() >= deadline_; }
  asio::cancellation_slot slot() { return cancel_.slot(); }

  // Arms the timer for the current deadline unless it already is. The handler holds `owner`
  // so that a timer firing after the connection is gone touches nothing freed, and checks the
  // generation so that the expiry of a deadline since changed cancels nothing.
  void arm(std::shared_ptr<void> owner) {
    if (armed_) {
      return;
    }
    armed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([this, gen = gen_, owner = std::move(owner)](std::error_code ec) {
      if (!ec && gen == gen_) {
        armed_ = false;
        cancel_.emit(asio::cancellation_type::terminal);
      }
    });
  }

 private:
  void disarm() {
    ++gen_;
    armed_ = false;
    timer_.cancel();
  }

  asio::steady_timer timer_;
  asio::cancellation_signal cancel_;
  Deadline deadline_ = kNoDeadline;
  unsigned gen_ = 0;
  bool armed_ = false;
};

template <class Stream> inline constexpr bool kIsTls = false;
template <class Next> inline constexpr bool kIsTls<asio::ssl::stream<Next>> = true;

template <class Stream> class StreamConnection final : public Connection {
 public:
  explicit StreamConnection(Stream stream)
      : stream_(std::move(stream)), read_(stream_.get_executor()), write_(stream_.get_executor()) {}

  asio::awaitable<IoResult> read(asio::mutable_buffer buf) override {
    // Nothing follows the end or failure of a stream, and Asio's reactor may leave a read
    // issued after the end waiting for ever: report the first failure again instead. A
    // timeout is not final; clearing the deadline lets the next read wait.
    if (readFailed_) {
      co_return IoResult{0, readFailed_};
    }
    auto r = co_await io(read_, [&](auto token) { return stream_.async_read_some(buf, token); });
    if (r.ec && r.ec != make_error_code(IoErrc::timeout)) {
      readFailed_ = r.ec;
    }
    co_return r;
  }

  IoResult tryRead(asio::mutable_buffer buf) override { return receiveNow(buf, 0); }
  IoResult tryPeek(asio::mutable_buffer buf) override { return receiveNow(buf, MSG_PEEK); }

  asio::awaitable<void> waitReadable() override {
    // TLS may hold decrypted bytes while its socket has nothing: only a plain socket can say.
    if constexpr (!kIsTls<Stream>) {
      if (!readFailed_) {
        co_await stream_.async_wait(asio::socket_base::wait_read, use_nothrow);
      }
    }
  }

  asio::awaitable<IoResult> writeV(std::span<const asio::const_buffer> bufs) override {
    co_return co_await io(write_,
                          [&](auto token) { return asio::async_write(stream_, bufs, token); });
  }

  IoResult tryWriteV(std::span<const asio::const_buffer> bufs) override {
    if constexpr (kIsTls<Stream>) {
      return Connection::tryWriteV(bufs);
    } else {
      if (write_.passed()) {
        return {0, make_error_code(IoErrc::timeout)};
      }
      std::array<iovec, kMaxGather> iov{};
      const std::size_t count = std::min(bufs.size(), iov.size());
      for (std::size_t i = 0; i < count; ++i) {
        iov[i] = {const_cast<void*>(bufs[i].data()), bufs[i].size()};
      }
      msghdr msg{};
      msg.msg_iov = iov.data();
      msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
      // Straight to the socket, as tryRead: the one writer has no Asio write pending.
      const auto sent = ::sendmsg(stream_.native_handle(), &msg, platform::sendFlags());
      if (sent >= 0) {
        return {static_cast<std::size_t>(sent), {}};
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return {0, asio::error::would_block};
      }
      return {0, std::error_code(errno, asio::error::get_system_category())};
    }
  }

  asio::awaitable<void> waitWritable() override {
    if constexpr (!kIsTls<Stream>) {
      co_await stream_.async_wait(asio::socket_base::wait_write, use_nothrow);
    }
  }

  asio::awaitable<void> waitPeerEnd() override {
    co_await net::waitPeerEnd(lowest().native_handle());
  }

  std::size_t unsentBytes() override {
    if constexpr (kIsTls<Stream>) {
      return Connection::unsentBytes();
    } else {
      return platform::unsentBytes(stream_.native_handle()).value_or(0);
    }
  }

  std::error_code close() override {
    std::error_code ec;
    lowest().close(ec);
    return ec;
  }

  Result<ReleasedSocket> release() override {
    if constexpr (kIsTls<Stream>) {
      // A TLS session's state lives in this process, not in the descriptor.
      return Connection::release();
    } else {
      std::error_code ec;
      const int fd = stream_.release(ec);
      if (ec) {
        return ec;
      }
      readFailed_ = asio::error::bad_descriptor;
      return ReleasedSocket(fd);
    }
  }

  void setReadDeadline(Deadline t) override { read_.set(t); }
  void setWriteDeadline(Deadline t) override { write_.set(t); }
  bool waitsForReadiness() const override { return !kIsTls<Stream>; }

  Stream& stream() { return stream_; }

 private:
  // The no-deadline path costs nothing beyond the operation itself.
  template <class Start> asio::awaitable<IoResult> io(DeadlineGuard& dir, Start start) {
    if (!dir.active()) {
      auto [ec, n] = co_await start(use_nothrow);
      co_return IoResult{n, ec};
    }
    if (dir.passed()) {
      co_return IoResult{0, make_error_code(IoErrc::timeout)};
    }
    dir.arm(shared_from_this());
    auto [ec, n] = co_await start(asio::bind_cancellation_slot(dir.slot(), use_nothrow));
    if (ec == asio::error::operation_aborted && dir.passed()) {
      ec = make_error_code(IoErrc::timeout);
    }
    co_return IoResult{n, ec};
  }

  // One receive without waiting, which the reactor allows: it tries every operation before it
  // waits for readiness, so bytes taken here leave it nothing stale. TLS records come whole
  // through the stream's own reads; only a plain socket can try.
  IoResult receiveNow(asio::mutable_buffer buf, int flags) {
    if constexpr (kIsTls<Stream>) {
      return Connection::tryRead(buf);
    } else {
      if (readFailed_) {
        return {0, readFailed_};
      }
      if (read_.passed()) {
        return {0, make_error_code(IoErrc::timeout)};
      }
      if (buf.size() == 0) {
        return {};
      }
      const auto got =
          ::recv(stream_.native_handle(), buf.data(), buf.size(), flags | MSG_DONTWAIT);
      if (got > 0) {
        return {static_cast<std::size_t>(got), {}};
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return {0, asio::error::would_block};
      }
      readFailed_ =
          got == 0 ? asio::error::eof : std::error_code(errno, asio::error::get_system_category());
      return {0, readFailed_};
    }
  }

  auto& lowest() { return stream_.lowest_layer(); }
  const auto& lowest() const { return stream_.lowest_layer(); }

  Stream stream_;
  DeadlineGuard read_;
  DeadlineGuard write_;
  std::error_code readFailed_;
};

using UnixConnection = StreamConnection<asio::local::stream_protocol::socket>;
using TcpConnection = StreamConnection<asio::ip::tcp::socket>;
using TlsConnection = StreamConnection<asio::ssl::stream<asio::ip::tcp::socket>>;

template <class Stream> ConnectionPtr makeConnection(Stream stream) {
  return std::make_shared<StreamConnection<Stream>>(std::move(stream));
}

}  // namespace zc::net
