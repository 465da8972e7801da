#include "internal/session/terminal/terminal_viewer.h"

#include <algorithm>
#include <utility>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "internal/base/error.h"
#include "internal/net/use_nothrow.h"
#include "internal/session/terminal/read_sizes.h"

namespace zc::session {

namespace {
// Room a queue keeps between takes; a queue that grew past it during a flood gives it back.
constexpr std::size_t kKeptEntries = 256;
// Bytes a writer writes before it lets the event loop run other tasks.
constexpr std::size_t kWriteBudget = 2 * kOutputReadBytes;
}  // namespace

TerminalViewer::TerminalViewer(net::ConnectionPtr site, asio::any_io_executor ex,
                               const ViewerLimits& limits, std::shared_ptr<net::Signal> readerWake)
    : site_(std::move(site)), ex_(std::move(ex)), pace_(limits), wake_(ex_, 1),
      readerWake_(std::move(readerWake)) {}

void TerminalViewer::raise() {
  if (waiting_) {
    wake_.try_send(std::error_code{}, true);
  }
}

void TerminalViewer::enqueue(const Chunk& chunk) {
  if (ended_) {
    return;
  }
  pending_.push_back(chunk);
  pace_.queued(chunk.cost(), *site_);
  raise();
}

void TerminalViewer::endQueue() {
  if (ended_) {
    return;
  }
  ended_ = true;
  raise();
}

void TerminalViewer::drop() {
  endQueue();
  pending_ = {};
  // Owing nothing, it holds nobody back: a reader waiting for it goes on.
  wakeReader(pace_.dropped());
}

void TerminalViewer::wakeReader(bool drained) {
  if (drained) {
    readerWake_->raise();
  }
}

asio::awaitable<std::error_code> TerminalViewer::writeOut(std::vector<std::byte> scrollback) {
  first_ = std::move(scrollback);
  auto failed = co_await site_->writeFrom(first_, firstSent_);
  first_ = {};
  firstSent_ = 0;
  std::vector<asio::const_buffer> gathered;
  while (!failed && co_await take()) {
    failed = co_await sendBatch(gathered);
  }
  // Nobody writes what is queued from now on: the viewer must hold nothing, nor hold back its
  // console.
  drop();
  co_return failed;
}

std::string TerminalViewer::owed() const {
  std::string out;
  const auto add = [&](std::span<const std::byte> bytes) {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  add(std::span(first_).subspan(firstSent_));
  for (std::size_t i = next_; i < batch_.size(); ++i) {
    add(batch_[i].bytes().subspan(i == next_ ? offset_ : 0));
  }
  for (const auto& chunk : pending_) {
    add(chunk.bytes());
  }
  return out;
}

asio::awaitable<bool> TerminalViewer::take() {
  batch_.clear();
  next_ = 0;
  offset_ = 0;
  if (batch_.capacity() > kKeptEntries) {
    batch_ = {};
  }
  for (;;) {
    if (!pending_.empty()) {
      std::swap(batch_, pending_);
      co_return true;
    }
    if (ended_) {
      co_return false;
    }
    // The queue was inspected just now, with no suspension since, so only a change made while
    // the writer waits needs a wake-up. The flag drops with the wait, also when the event loop
    // is torn down with the writer waiting, and then nobody touches the abandoned signal.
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

asio::awaitable<std::error_code>
TerminalViewer::sendBatch(std::vector<asio::const_buffer>& gathered) {
  // The batch leaves in order, in gathered writes, each tried at once; only a full socket
  // waits. Every chunk is reported sent as soon as its last byte has left.
  while (next_ < batch_.size()) {
    gathered.clear();
    std::size_t bytes = 0;
    for (std::size_t i = next_;
         i < batch_.size() && gathered.size() < net::kMaxGather && bytes < kWriteBudget; ++i) {
      gathered.push_back(batch_[i].buffer() + (i == next_ ? offset_ : 0));
      bytes += gathered.back().size();
    }
    auto put = site_->tryWriteV(gathered);
    if (put.ec == asio::error::would_block) {
      co_await site_->waitWritable();
      sinceTrip_ = 0;
      if (site_->waitsForReadiness()) {
        continue;
      }
      put = co_await site_->writeV(gathered);
    }
    for (std::size_t n = put.n; n > 0;) {
      const std::size_t rest = batch_[next_].size() - offset_;
      if (n < rest) {
        offset_ += n;
        break;
      }
      n -= rest;
      wakeReader(pace_.sent(batch_[next_].size(), batch_[next_].cost()));
      ++next_;
      offset_ = 0;
    }
    pace_.wrote(*site_, net::Clock::now());
    if (put.ec) {
      co_return put.ec;
    }
    if (put.n == 0) {
      co_return make_error_code(net::IoErrc::short_write);
    }
    // A flood takes a trip through the event loop every so often, so that a short write
    // elsewhere, a keystroke's echo, never waits long behind it.
    sinceTrip_ += put.n;
    if (sinceTrip_ >= kWriteBudget) {
      sinceTrip_ = 0;
      co_await asio::post(ex_, asio::use_awaitable);
    }
  }
  co_return std::error_code{};
}

}  // namespace zc::session
