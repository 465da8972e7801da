// Terminal consoles: one console connection fanned out to every viewer, with a scrollback.
#include <memory>
#include <optional>
#include <utility>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "internal/session/service.h"

namespace zc::session {

namespace {

// Console output is read this much at a time; viewer input stays in reads of kInputBytes, since
// how two viewers' keystrokes interleave is visible and output's chunking is not.
constexpr std::size_t kReadBytes = 65536;
constexpr std::size_t kInputBytes = 4096;
// Bytes a pump writes before it lets the event loop run other tasks.
constexpr std::size_t kWriteBudget = 2 * kReadBytes;

// Until when the console reader is to wait for a viewer that keeps up but owes more than the
// high-water mark; nothing when none does, or the console has been closed.
std::optional<net::Clock::time_point> heldBackUntil(const Attachment& att) {
  if (att.closed) {
    return std::nullopt;
  }
  std::optional<net::Clock::time_point> until;
  const auto now = net::Clock::now();
  for (const auto& [number, viewer] : att.viewers) {
    if (viewer->holdsBack(now) && (!until || viewer->patienceEnds() < *until)) {
      until = viewer->patienceEnds();
    }
  }
  return until;
}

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

asio::awaitable<std::error_code> Service::joinTerminal(net::StopContextPtr ctx, std::string scope,
                                                       std::string kind, std::string name,
                                                       std::string grant, net::ConnectionPtr conn) {
  if (scope.empty() || name.empty() || grant.empty() || !conn || !dial_) {
    co_return make_error_code(Errc::not_a_terminal);
  }
  auto key = resourceKey(kind, scope, name);
  auto att = co_await awaitOpening(key);
  if (att && !att->terminal) {
    co_return make_error_code(Errc::not_a_terminal);
  }
  const bool opened = !att;
  if (opened) {
    GateHold opening(*this, key);
    auto dialed = co_await dial_(ctx, std::move(grant));
    if (!dialed) {
      co_return make_error_code(Errc::console_not_open);
    }
    att = std::make_shared<Attachment>(ex_, std::move(dialed).value(), true,
                                       std::vector<std::byte>{});
    byKey_.emplace(key, att);
  }
  // From the registration above (or the lookup) to the scrollback copy nothing suspends, so
  // the viewer sees every byte of output exactly once: in its copy or in its queue.
  auto viewer = std::make_shared<Viewer>(conn, true, ex_, att->readerWake);
  const auto number = registerViewer(*att, viewer);
  auto scrollback = att->scroll.copy();
  // A task starts running at once, up to its first wait, and a console read can complete
  // without one; so the reader starts only now that its first viewer is in the table, where
  // that read's bytes, or the console's end, will reach it.
  if (opened) {
    start(&Service::readTerminal, key, att);
  }
  start(&Service::pumpTerminal, key, number, std::move(viewer), std::move(scrollback));
  start(&Service::readTerminalInput, std::move(key), number, std::move(att), std::move(conn));
  co_return std::error_code{};
}

asio::awaitable<void> Service::readTerminal(std::string key, AttachmentPtr att) {
  const auto& conn = att->conn;
  // Held only while the console is readable: an idle console holds no buffer.
  std::unique_ptr<std::byte[]> buf;
  // The last read filled its buffer, so more is likely there already.
  bool readable = false;
  for (;;) {
    // The console waits, as on a real terminal, while a viewer that keeps up has a lot to
    // write; its input goes on meanwhile.
    for (auto until = heldBackUntil(*att); until; until = heldBackUntil(*att)) {
      att->readerWake->expires_at(*until);
      co_await att->readerWake->async_wait(net::use_nothrow);
    }
    if (!readable) {
      co_await conn->waitReadable();
    }
    if (!buf) {
      buf.reset(new std::byte[kReadBytes]);
    }
    const asio::mutable_buffer into(buf.get(), kReadBytes);
    auto got = conn->tryRead(into);
    if (got.ec == asio::error::would_block) {
      if (readable) {
        readable = false;
        buf.reset();
        continue;
      }
      got = co_await conn->read(into);
    }
    if (got.n >= kReadBytes / 2) {
      deliverTerminal(key, att, Chunk(std::move(buf), got.n, kReadBytes));
    } else if (got.n > 0) {
      // Copied out, so that a short read does not hold a whole buffer.
      deliverTerminal(key, att, Chunk(std::span(buf.get(), got.n)));
    }
    if (got.ec) {
      break;
    }
    readable = got.n == kReadBytes;
    if (readable) {
      // One read per trip through the event loop: the pumps write it out, and the other
      // consoles take their turn, before the next.
      co_await asio::post(ex_, asio::use_awaitable);
    } else {
      buf.reset();
    }
  }
  dropTerminal(key, att);
}

void Service::deliverTerminal(const std::string& key, const AttachmentPtr& att,
                              const Chunk& chunk) {
  // Bytes of a reader whose attachment has been replaced belong to nobody now.
  auto it = byKey_.find(key);
  if (it == byKey_.end() || it->second != att) {
    return;
  }
  att->scroll.append(chunk.bytes());
  std::vector<std::pair<std::uint64_t, ViewerPtr>> behind;
  for (const auto& [number, viewer] : att->viewers) {
    if (!viewer->enqueue(chunk)) {
      behind.emplace_back(number, viewer);
    }
  }
  for (const auto& [number, viewer] : behind) {
    cutOff(key, number, viewer);
  }
}

void Service::cutOff(const std::string& key, std::uint64_t number, const ViewerPtr& viewer) {
  viewer->drop();
  detach(key, number);
  // Closing is the one signal an admin site gets that it must join again.
  viewer->conn()->close();
}

void Service::dropTerminal(const std::string& key, const AttachmentPtr& att) {
  auto it = byKey_.find(key);
  if (it == byKey_.end() || it->second != att) {
    return;
  }
  byKey_.erase(it);
  auto viewers = std::exchange(att->viewers, {});
  att->closeConn();
  for (const auto& [number, viewer] : viewers) {
    viewer->close();
  }
}

asio::awaitable<void> Service::pumpTerminal(std::string key, std::uint64_t number, ViewerPtr viewer,
                                            std::vector<std::byte> scrollback) {
  const auto& conn = viewer->conn();
  std::error_code failed;
  if (!scrollback.empty()) {
    failed = (co_await conn->write(asio::buffer(scrollback))).ec;
    scrollback = {};
  }
  std::vector<Chunk> batch;
  std::vector<asio::const_buffer> gathered;
  std::size_t sinceTrip = 0;
  while (!failed && co_await viewer->take(batch)) {
    failed = co_await sendBatch(*conn, *viewer, batch, gathered, sinceTrip);
  }
  // Nobody writes what is queued from now on: the viewer must hold nothing, nor hold back its
  // console.
  viewer->drop();
  // A viewer that can no longer be written to has gone, even while its input reader waits on
  // a console that takes no input.
  if (failed) {
    detach(key, number);
  }
}

asio::awaitable<std::error_code> Service::sendBatch(net::Connection& conn, Viewer& viewer,
                                                    const std::vector<Chunk>& batch,
                                                    std::vector<asio::const_buffer>& gathered,
                                                    std::size_t& sinceTrip) {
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
    auto put = conn.tryWriteV(gathered);
    if (put.ec == asio::error::would_block) {
      co_await conn.waitWritable();
      sinceTrip = 0;
      put = conn.tryWriteV(gathered);
      if (put.ec == asio::error::would_block) {
        put = co_await conn.writeV(gathered);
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

asio::awaitable<void> Service::readTerminalInput(std::string key, std::uint64_t number,
                                                 AttachmentPtr att, net::ConnectionPtr conn) {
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
    auto in = co_await conn->readWhenThere(kInputBytes);
    if (in.got.n > 0) {
      // Input that cannot reach the console lets the viewer go.
      if (att->closed || (input && input->failed)) {
        break;
      }
      if (!input) {
        input = std::make_shared<ViewerInput>(ex_);
      }
      // Each piece holds a whole read buffer, however little it carries.
      input->queued += kInputBytes;
      input->pieces.push_back({std::move(in.bytes), in.got.n});
      if (!input->writing) {
        input->writing = true;
        start(&Service::writeTerminalInput, att, input);
      }
    }
    if (in.got.ec) {
      break;
    }
  }
  if (input) {
    co_await deliverPending(*input);
  }
  detach(key, number);
}

asio::awaitable<void> Service::writeTerminalInput(AttachmentPtr att,
                                                  std::shared_ptr<ViewerInput> input) {
  while (!input->pieces.empty()) {
    // Each piece is written whole under the console's write lock, so two viewers' input never
    // interleaves within a read.
    const auto failed = co_await att->writeToConsole(input->pieces.front().view());
    if (failed) {
      input->failed = true;
      input->pieces.clear();
      input->queued = 0;
    } else {
      input->pieces.pop_front();
      input->queued -= kInputBytes;
    }
    input->progress.cancel();
  }
  input->writing = false;
}

}  // namespace zc::session
