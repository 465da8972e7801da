// Viewers' input on its way to their terminal console: each read reaches the console whole, in
// the order read, never interleaved with another viewer's.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "internal/net/connection.h"

namespace zc::session {

// What a viewer typed before it left still reaches the console, unless the console takes none
// of it for this long.
inline constexpr std::chrono::seconds kInputPatience{1};

// What one viewer has on its way to the console; only while it has some, so an idle viewer
// holds none of it.
struct PendingInput;

// The console's side, shared by all its viewers' input: one queue of whole reads, written in
// the order they were read by one writer.
class ConsoleInput : public std::enable_shared_from_this<ConsoleInput> {
 public:
  ConsoleInput(net::ConnectionPtr console, asio::any_io_executor ex);

  // The console has closed: input that arrives from now on lets its viewer go.
  void close() { closed_ = true; }
  bool closed() const { return closed_; }
  // Queues one read of `owner`'s input, `size` bytes at `bytes`, behind every read before it.
  void push(std::shared_ptr<PendingInput> owner, std::unique_ptr<std::byte[]> bytes,
            std::size_t size);
  // Input an earlier image of the broker had read and not yet written, written before any
  // read queued after it.
  void resume(const std::string& bytes);
  // What is queued and not yet written, oldest first. Exact whenever the writer waits.
  std::string held() const;

 private:
  struct Queued {
    std::shared_ptr<PendingInput> owner;
    std::unique_ptr<std::byte[]> bytes;
    std::size_t size;
  };

  // Writes the queue out, oldest first, until it is empty or a write fails, which fails every
  // read still queued: the console takes no more.
  static asio::awaitable<void> writeQueued(std::shared_ptr<ConsoleInput> self);

  const net::ConnectionPtr console_;
  const asio::any_io_executor ex_;
  std::deque<Queued> queue_;
  // Bytes of the front read already written.
  std::size_t frontWritten_ = 0;
  bool writing_ = false;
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
