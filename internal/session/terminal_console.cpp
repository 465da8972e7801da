#include "internal/session/terminal_console.h"

#include <deque>
#include <utility>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "internal/base/error.h"
#include "internal/net/stream_connection.h"
#include "internal/session/member_task.h"
#include "internal/session/read_sizes.h"

namespace zc::session {

// Input is read ahead of a console write that has not finished, so that a viewer that leaves
// while its console does not take input is still seen to leave. Read ahead is bounded; an
// idle viewer holds none of this.
struct ViewerInput {
  // The viewer's input reader stops reading ahead past this much.
  static constexpr std::size_t kReadAheadBytes = std::size_t{64} << 10;

  struct Piece {
    std::unique_ptr<std::byte[]> bytes;
    std::size_t size;
    std::span<const std::byte> view() const { return {bytes.get(), size}; }
  };

  explicit ViewerInput(const asio::any_io_executor& ex)
      : progress(ex, asio::steady_timer::time_point::max()) {}

  // Oldest first; the front is being written while `writing`.
  std::deque<Piece> pieces;
  std::size_t queued = 0;
  bool writing = false;
  // A write to the console failed: nothing more of this viewer's input can reach it.
  bool failed = false;
  // Cancelled whenever a piece has left, so that a reader waiting for room looks again.
  asio::steady_timer progress;
};

namespace {

// Bytes a pump writes before it lets the event loop run other tasks.
constexpr std::size_t kWriteBudget = 2 * kOutputReadBytes;

// What a viewer typed before it left still reaches the console, unless the console takes
// none of it for this long.
constexpr std::chrono::seconds kInputPatience{1};

// Waits until the input read so far has been written, or the console has taken none of it for
// kInputPatience.
asio::awaitable<void> deliverPending(ViewerInput& input) {
  while (input.writing) {
    input.progress.expires_after(kInputPatience);
    auto [ec] = co_await input.progress.async_wait(net::use_nothrow);
    if (!ec) {
      co_return;
    }
  }
}

}  // namespace

TerminalConsole::TerminalConsole(asio::any_io_executor ex, net::ConnectionPtr conn, Forget forget,
                                 std::shared_ptr<OutputMeter> meter)
    : ex_(std::move(ex)), conn_(std::move(conn)), forget_(std::move(forget)),
      meter_(std::move(meter)), writeMu_(ex_),
      readerWake_(std::make_shared<asio::steady_timer>(ex_)) {}

void TerminalConsole::join(std::uint64_t number, net::ConnectionPtr site) {
  auto viewer = std::make_shared<TerminalViewer>(site, ex_, readerWake_);
  viewers_.emplace(number, viewer);
  Member member(shared_from_this(), number);
  auto scrollback = scroll_.copy();
  // A task starts running at once, up to its first wait, and a console read can complete
  // without one; so the reader starts only now that its first viewer is in the table, where
  // that read's bytes, or the console's end, will reach it.
  if (!reading_) {
    reading_ = true;
    startTask(ex_, shared_from_this(), &TerminalConsole::readOutput);
  }
  startTask(ex_, shared_from_this(), &TerminalConsole::pump, number, std::move(viewer),
            std::move(scrollback));
  startTask(ex_, shared_from_this(), &TerminalConsole::readInput, std::move(member),
            std::move(site));
}

void TerminalConsole::leave(std::uint64_t number) {
  auto it = viewers_.find(number);
  if (it == viewers_.end()) {
    return;
  }
  const auto viewer = std::move(it->second);
  viewers_.erase(it);
  viewer->close();
  if (viewers_.empty()) {
    close();
  }
  // The viewer gone may have been the one the console reader waited for.
  readerWake_->cancel();
}

void TerminalConsole::close() {
  if (closed_) {
    return;
  }
  closed_ = true;
  // A console write blocked at this moment fails, and so does the console reader's read. The
  // connection is closed before the registry lets go, since the key may then be opened anew,
  // on another loop too.
  conn_->close();
  forget_(*this);
  const auto orphans = std::exchange(viewers_, {});
  for (const auto& [number, viewer] : orphans) {
    viewer->close();
  }
  readerWake_->cancel();
}

void TerminalConsole::cutOff(std::uint64_t number, const std::shared_ptr<TerminalViewer>& viewer) {
  viewer->drop();
  leave(number);
  // Closing is the one signal an admin site gets that it must join again.
  viewer->site()->close();
}

std::optional<net::Clock::time_point> TerminalConsole::heldBackUntil() const {
  if (closed_) {
    return std::nullopt;
  }
  std::optional<net::Clock::time_point> until;
  const auto now = net::Clock::now();
  for (const auto& [number, viewer] : viewers_) {
    if (viewer->holdsBack(now) && (!until || viewer->patienceEnds() < *until)) {
      until = viewer->patienceEnds();
    }
  }
  return until;
}

asio::awaitable<void> TerminalConsole::readOutput() {
  // Held only while the console is readable: an idle console holds no buffer.
  std::unique_ptr<std::byte[]> buf;
  // The last read filled its buffer, so more is likely there already.
  bool readable = false;
  for (;;) {
    // The console waits, as on a real terminal, while a viewer that keeps up has a lot to
    // write; its input goes on meanwhile.
    for (auto until = heldBackUntil(); until; until = heldBackUntil()) {
      readerWake_->expires_at(*until);
      co_await readerWake_->async_wait(net::use_nothrow);
    }
    if (!readable) {
      co_await conn_->waitReadable();
    }
    if (!buf) {
      buf.reset(new std::byte[kOutputReadBytes]);
    }
    const asio::mutable_buffer into(buf.get(), kOutputReadBytes);
    auto got = conn_->tryRead(into);
    if (got.ec == asio::error::would_block) {
      if (readable) {
        readable = false;
        buf.reset();
        continue;
      }
      got = co_await conn_->read(into);
    }
    meter_->add(got.n);
    if (got.n >= kOutputReadBytes / 2) {
      deliver(Chunk(std::move(buf), got.n, kOutputReadBytes));
    } else if (got.n > 0) {
      // Copied out, so that a short read does not hold a whole buffer.
      deliver(Chunk(std::span(buf.get(), got.n)));
    }
    if (got.ec) {
      break;
    }
    readable = got.n == kOutputReadBytes;
    if (readable) {
      // One read per trip through the event loop: the pumps write it out, and the other
      // consoles take their turn, before the next.
      co_await asio::post(ex_, asio::use_awaitable);
    } else {
      buf.reset();
    }
  }
  close();
}

void TerminalConsole::deliver(const Chunk& chunk) {
  // Bytes read after the console closed belong to nobody: a newer console of the same key
  // has a scrollback of its own.
  if (closed_) {
    return;
  }
  scroll_.append(chunk.bytes());
  std::vector<std::pair<std::uint64_t, std::shared_ptr<TerminalViewer>>> behind;
  for (const auto& [number, viewer] : viewers_) {
    if (!viewer->enqueue(chunk)) {
      behind.emplace_back(number, viewer);
    }
  }
  for (const auto& [number, viewer] : behind) {
    cutOff(number, viewer);
  }
}

asio::awaitable<void> TerminalConsole::pump(std::uint64_t number,
                                            std::shared_ptr<TerminalViewer> viewer,
                                            std::vector<std::byte> scrollback) {
  const auto& site = viewer->site();
  std::error_code failed;
  if (!scrollback.empty()) {
    failed = (co_await site->write(asio::buffer(scrollback))).ec;
    scrollback = {};
  }
  std::vector<Chunk> batch;
  std::vector<asio::const_buffer> gathered;
  std::size_t sinceTrip = 0;
  while (!failed && co_await viewer->take(batch)) {
    failed = co_await sendBatch(*site, *viewer, batch, gathered, sinceTrip);
  }
  // Nobody writes what is queued from now on: the viewer must hold nothing, nor hold back its
  // console.
  viewer->drop();
  // A viewer that can no longer be written to has gone, even while its input reader waits on
  // a console that takes no input.
  if (failed) {
    leave(number);
  }
}

asio::awaitable<std::error_code>
TerminalConsole::sendBatch(net::Connection& site, TerminalViewer& viewer,
                           const std::vector<Chunk>& batch,
                           std::vector<asio::const_buffer>& gathered, std::size_t& sinceTrip) {
  // The batch leaves in order, in gathered writes, each tried at once; only a full socket
  // waits. Every chunk is reported sent as soon as its last byte has left.
  std::size_t next = 0;
  std::size_t offset = 0;  // bytes of batch[next] already written
  while (next < batch.size()) {
    gathered.clear();
    std::size_t bytes = 0;
    for (std::size_t i = next;
         i < batch.size() && gathered.size() < net::kMaxGather && bytes < kWriteBudget; ++i) {
      gathered.push_back(batch[i].buffer() + (i == next ? offset : 0));
      bytes += gathered.back().size();
    }
    auto put = site.tryWriteV(gathered);
    if (put.ec == asio::error::would_block) {
      co_await site.waitWritable();
      sinceTrip = 0;
      put = site.tryWriteV(gathered);
      if (put.ec == asio::error::would_block) {
        put = co_await site.writeV(gathered);
      }
    }
    for (std::size_t n = put.n; n > 0;) {
      const std::size_t rest = batch[next].size() - offset;
      if (n < rest) {
        offset += n;
        break;
      }
      n -= rest;
      viewer.sent(batch[next++]);
      offset = 0;
    }
    if (put.ec) {
      co_return put.ec;
    }
    if (put.n == 0) {
      co_return make_error_code(Errc::short_write);
    }
    // A flood takes a trip through the event loop every so often, so that a short write
    // elsewhere, a keystroke's echo, never waits long behind it.
    sinceTrip += put.n;
    if (sinceTrip >= kWriteBudget) {
      sinceTrip = 0;
      co_await asio::post(ex_, asio::use_awaitable);
    }
  }
  co_return std::error_code{};
}

// The membership is held for the task's life alone: its end takes the viewer out.
asio::awaitable<void> TerminalConsole::readInput(Member /*member*/, net::ConnectionPtr site) {
  // Only while input is on its way to the console.
  std::shared_ptr<ViewerInput> input;
  for (;;) {
    if (input) {
      while (input->writing && input->queued >= ViewerInput::kReadAheadBytes) {
        input->progress.expires_at(asio::steady_timer::time_point::max());
        co_await input->progress.async_wait(net::use_nothrow);
      }
      if (input->failed) {
        break;
      }
      if (!input->writing) {
        input.reset();
      }
    }
    // Viewers are mostly idle: the read buffer is taken only once input is there. A read
    // goes on while the console write before it has not finished, so the viewer's end is
    // seen even when its console takes no input.
    auto in = co_await site->readWhenThere(kInputReadBytes);
    if (in.got.n > 0) {
      // Input that cannot reach the console lets the viewer go.
      if (closed_ || (input && input->failed)) {
        break;
      }
      if (!input) {
        input = std::make_shared<ViewerInput>(ex_);
      }
      // Each piece holds a whole read buffer, however little it carries.
      input->queued += kInputReadBytes;
      input->pieces.push_back({std::move(in.bytes), in.got.n});
      if (!input->writing) {
        input->writing = true;
        startTask(ex_, shared_from_this(), &TerminalConsole::writeInput, input);
      }
    }
    if (in.got.ec) {
      break;
    }
  }
  if (input) {
    co_await deliverPending(*input);
  }
}

asio::awaitable<void> TerminalConsole::writeInput(std::shared_ptr<ViewerInput> input) {
  while (!input->pieces.empty()) {
    const auto failed = co_await writeToConsole(input->pieces.front().view());
    if (failed) {
      input->failed = true;
      input->pieces.clear();
      input->queued = 0;
    } else {
      input->pieces.pop_front();
      input->queued -= kInputReadBytes;
    }
    input->progress.cancel();
  }
  input->writing = false;
}

asio::awaitable<std::error_code> TerminalConsole::writeToConsole(std::span<const std::byte> bytes) {
  auto held = co_await writeMu_.lock();
  auto [n, ec] = co_await conn_->write(asio::buffer(bytes.data(), bytes.size()));
  if (!ec && n != bytes.size()) {
    ec = make_error_code(Errc::short_write);
  }
  co_return ec;
}

}  // namespace zc::session
