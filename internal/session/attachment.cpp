#include "internal/session/attachment.h"

namespace zc::session {

asio::awaitable<std::error_code> Attachment::writeToConsole(std::span<const std::byte> bytes) {
  auto held = co_await writeMu.lock();
  auto [n, ec] = co_await conn->write(asio::buffer(bytes.data(), bytes.size()));
  if (!ec && n != bytes.size()) {
    ec = make_error_code(Errc::short_write);
  }
  co_return ec;
}

void Attachment::closeConn() {
  // Closing is synchronous on the one event loop, so a flag is the whole close-once guard.
  if (!closed) {
    closed = true;
    conn->close();
  }
}

}  // namespace zc::session
