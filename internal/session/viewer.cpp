#include "internal/session/viewer.h"

#include <algorithm>
#include <utility>

#include "internal/net/stream_connection.h"

namespace zc::session {

namespace {
// Room a queue keeps between takes; a queue that grew past it during a flood gives it back.
constexpr std::size_t kKeptEntries = 256;
}  // namespace

Viewer::Viewer(net::ConnectionPtr conn, bool term, const asio::any_io_executor& ex,
               std::shared_ptr<asio::steady_timer> drained)
    : conn_(std::move(conn)), term_(term), drained_(std::move(drained)) {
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
  owed_ += chunk.cost();
  if (owed_ > kViewerHighWater && !aboveSince_) {
    aboveSince_ = net::Clock::now();
  }
  raise();
  return owed_ <= kViewerQueueLimit;
}

void Viewer::close() {
  if (!term_ || closed_) {
    return;
  }
  closed_ = true;
  raise();
  // A closed queue holds nothing back: a reader waiting for it goes on.
  if (aboveSince_ && drained_) {
    drained_->cancel();
  }
}

void Viewer::drop() {
  close();
  pending_ = {};
  owed_ = 0;
  aboveSince_.reset();
}

asio::awaitable<bool> Viewer::take(std::vector<Chunk>& batch) {
  batch.clear();
  if (batch.capacity() > kKeptEntries) {
    batch = {};
  }
  for (;;) {
    if (!pending_.empty()) {
      std::swap(batch, pending_);
      co_return true;
    }
    if (closed_ || !term_) {
      co_return false;
    }
    // A wake-up raised since the last inspection is still in the slot, so none is lost.
    co_await wake_->async_receive(net::use_nothrow);
  }
}

void Viewer::sent(const Chunk& chunk) {
  // A drop forgot everything owed, also what the pump was still writing.
  owed_ -= std::min(owed_, chunk.cost());
  if (aboveSince_ && owed_ <= kViewerHighWater) {
    aboveSince_.reset();
    if (drained_) {
      drained_->cancel();
    }
  }
}

bool Viewer::holdsBack(net::Clock::time_point now) const {
  return aboveSince_ && !closed_ && now < patienceEnds();
}

}  // namespace zc::session
