#include "internal/session/terminal_viewer.h"

#include <algorithm>
#include <utility>

#include "internal/net/stream_connection.h"

namespace zc::session {

namespace {
// Room a queue keeps between takes; a queue that grew past it during a flood gives it back.
constexpr std::size_t kKeptEntries = 256;
}  // namespace

TerminalViewer::TerminalViewer(net::ConnectionPtr site, const asio::any_io_executor& ex,
                               std::shared_ptr<asio::steady_timer> drained)
    : site_(std::move(site)), wake_(ex, 1), drained_(std::move(drained)) {}

void TerminalViewer::raise() {
  if (waiting_) {
    wake_.try_send(std::error_code{}, true);
  }
}

bool TerminalViewer::enqueue(const Chunk& chunk) {
  if (closed_) {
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

void TerminalViewer::close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  raise();
  // A closed queue holds nothing back: a reader waiting for it goes on.
  if (aboveSince_) {
    drained_->cancel();
  }
}

void TerminalViewer::drop() {
  close();
  pending_ = {};
  owed_ = 0;
  aboveSince_.reset();
}

asio::awaitable<bool> TerminalViewer::take(std::vector<Chunk>& batch) {
  batch.clear();
  if (batch.capacity() > kKeptEntries) {
    batch = {};
  }
  for (;;) {
    if (!pending_.empty()) {
      std::swap(batch, pending_);
      co_return true;
    }
    if (closed_) {
      co_return false;
    }
    // The queue was inspected just now, with no suspension since, so only a change made while
    // the pump waits needs a wake-up. The flag drops with the wait, also when the event loop is
    // torn down with the pump waiting, and then nobody touches the abandoned signal.
    struct Waiting {
      explicit Waiting(bool& flag) : flag_(flag) { flag_ = true; }
      Waiting(const Waiting&) = delete;
      Waiting& operator=(const Waiting&) = delete;
      ~Waiting() { flag_ = false; }
      bool& flag_;
    };
    const Waiting waiting(waiting_);
    co_await wake_.async_receive(net::use_nothrow);
  }
}

void TerminalViewer::sent(const Chunk& chunk) {
  // A drop forgot everything owed, also what the pump was still writing.
  owed_ -= std::min(owed_, chunk.cost());
  if (aboveSince_ && owed_ <= kViewerHighWater) {
    aboveSince_.reset();
    drained_->cancel();
  }
}

bool TerminalViewer::holdsBack(net::Clock::time_point now) const {
  return aboveSince_ && !closed_ && now < patienceEnds();
}

}  // namespace zc::session
