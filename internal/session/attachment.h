// An attachment: one open console connection, shared by all the viewers of its console key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "internal/net/async_mutex.h"
#include "internal/net/connection.h"
#include "internal/session/scrollback.h"
#include "internal/session/viewer.h"

namespace zc::session {

struct Attachment {
  Attachment(const asio::any_io_executor& ex, net::ConnectionPtr c, bool term,
             std::vector<std::byte> init)
      : conn(std::move(c)), serverInit(std::move(init)), terminal(term), writeMu(ex),
        readerWake(std::make_shared<asio::steady_timer>(ex)) {}

  // Writes one chunk of viewer input whole, under the write lock, so chunks never interleave.
  asio::awaitable<std::error_code> writeToConsole(std::span<const std::byte> bytes);
  // Closes the console connection the first time only; a blocked write then fails.
  void closeConn();

  const net::ConnectionPtr conn;
  // Framebuffer consoles: the ServerInit their server sent, handed to every viewer.
  const std::vector<std::byte> serverInit;
  // Guarded by the service's registry discipline (no suspension while touched).
  std::unordered_map<std::uint64_t, ViewerPtr> viewers;
  Scrollback scroll;
  const bool terminal;
  net::AsyncMutex writeMu;
  // A terminal console's reader waits on it while a viewer holds it back; the viewer draining
  // to its high-water mark, or leaving, cancels the wait.
  const std::shared_ptr<asio::steady_timer> readerWake;
  bool closed = false;
};

using AttachmentPtr = std::shared_ptr<Attachment>;

}  // namespace zc::session
