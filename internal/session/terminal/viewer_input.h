// Viewers' input on its way to their terminal console: each read reaches the console whole, in
// the order read, never interleaved with another viewer's.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "internal/net/async_mutex.h"
#include "internal/net/connection.h"

namespace zc::session {

// What a viewer typed before it left still reaches the console, unless the console takes none
// of it for this long.
inline constexpr std::chrono::seconds kInputPatience{1};

// The console's side, shared by all its viewers' input.
class ConsoleInput {
 public:
  ConsoleInput(net::ConnectionPtr console, const asio::any_io_executor& ex);

  // The console has closed: input that arrives from now on lets its viewer go.
  void close() { closed_ = true; }
  bool closed() const { return closed_; }
  // Writes one read of input whole, one write at a time.
  asio::awaitable<std::error_code> write(std::span<const std::byte> bytes);

 private:
  const net::ConnectionPtr console_;
  net::AsyncMutex writeMu_;
  bool closed_ = false;
};

// Reads a viewer's input from `site` and writes it to `console` until the admin site ends or
// its input can no longer reach the console. Input is read ahead of a write that has not
// finished, boundedly, and past that the end of the admin site's stream is watched for, so that
// a viewer that leaves while its console takes no input is still seen to leave. Everything it
// sent before its end, also what was still unread then, reaches the console, unless the console
// takes none of it for kInputPatience; only then does the relay end.
asio::awaitable<void> relayInput(asio::any_io_executor ex, net::ConnectionPtr site,
                                 std::shared_ptr<ConsoleInput> console);

}  // namespace zc::session
