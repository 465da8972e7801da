#include "internal/session/viewer.h"

#include <utility>

#include "internal/net/stream_connection.h"

namespace zc::session {

Viewer::Viewer(net::ConnectionPtr conn, bool term, const asio::any_io_executor& ex)
    : conn_(std::move(conn)), term_(term) {
  if (term_) {
    wake_.emplace(ex, 1);
  }
}

void Viewer::raise() {
  wake_->try_send(std::error_code{}, true);
}

bool Viewer::enqueue(const Chunk& chunk) {
  if (!term_ || closed_) {
    return true;
  }
  pending_.push_back(chunk);
  pendingBytes_ += chunk.size();
  raise();
  return pendingBytes_ <= kViewerQueueLimit;
}

void Viewer::close() {
  if (!term_ || closed_) {
    return;
  }
  closed_ = true;
  raise();
}

void Viewer::drop() {
  close();
  pending_ = {};
  pendingBytes_ = 0;
}

asio::awaitable<std::vector<Chunk>> Viewer::take() {
  for (;;) {
    if (!pending_.empty()) {
      pendingBytes_ = 0;
      co_return std::exchange(pending_, {});
    }
    if (closed_ || !term_) {
      co_return std::vector<Chunk>{};
    }
    // A wake-up raised since the last inspection is still in the slot, so none is lost.
    co_await wake_->async_receive(net::use_nothrow);
  }
}

}  // namespace zc::session
