#include "internal/session/terminal/terminal_console.h"

#include <utility>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "internal/net/released_socket.h"
#include "internal/net/task.h"
#include "internal/net/use_nothrow.h"
#include "internal/session/member_task.h"
#include "internal/session/terminal/read_sizes.h"

namespace zc::session {

asio::awaitable<Result<std::shared_ptr<TerminalConsole>>>
TerminalConsole::open(ConsoleSetup setup, net::StopContextPtr /*ctx*/, net::ConnectionPtr conn) {
  co_return std::make_shared<TerminalConsole>(std::move(setup), std::move(conn));
}

TerminalConsole::TerminalConsole(ConsoleSetup setup, net::ConnectionPtr conn)
    : ex_(std::move(setup.ex)), conn_(std::move(conn)), end_(std::move(setup.forget)),
      meter_(std::move(setup.meter)), limits_(setup.limits),
      input_(std::make_shared<ConsoleInput>(conn_, ex_)),
      readerWake_(std::make_shared<net::Signal>(ex_)), patience_(limits_) {}

asio::awaitable<std::error_code> TerminalConsole::join(std::uint64_t number,
                                                       net::ConnectionPtr site) {
  admit(number, std::make_shared<TerminalViewer>(std::move(site), ex_, limits_, readerWake_),
        scroll_.copy());
  co_return std::error_code{};
}

void TerminalConsole::admit(std::uint64_t number, std::shared_ptr<TerminalViewer> viewer,
                            std::vector<std::byte> first) {
  viewers_.emplace(number, viewer);
  Member writing(shared_from_this(), number);
  Member reading(shared_from_this(), number);
  auto site = viewer->site();
  // A task starts running at once, up to its first wait, and a console read can complete
  // without one; so the reader starts only now that its first viewer is in the table, where
  // that read's bytes, or the console's end, will reach it.
  if (!reading_) {
    reading_ = true;
    startTask(ex_, shared_from_this(), &TerminalConsole::readOutput);
  }
  net::spawnTask(ex_, writeOutput(std::move(writing), std::move(viewer), std::move(first)));
  net::spawnTask(ex_, readInput(std::move(reading), ex_, std::move(site), input_));
}

void TerminalConsole::resume(const std::string& scrollback, const std::string& input) {
  scroll_.append(std::as_bytes(std::span(scrollback)));
  input_->resume(input);
}

void TerminalConsole::rejoin(std::uint64_t number, net::ConnectionPtr site,
                             const std::string& owed) {
  auto viewer = std::make_shared<TerminalViewer>(std::move(site), ex_, limits_, readerWake_);
  // Queued, not written first: it is paced as it was before the switch.
  if (!owed.empty()) {
    viewer->enqueue(Chunk(std::as_bytes(std::span(owed))));
  }
  admit(number, std::move(viewer), {});
}

std::optional<HeldConsole> TerminalConsole::hand(std::string key) {
  auto held = end_.handOver(*conn_, std::move(key));
  if (!held) {
    return held;
  }
  const auto scrollback = scroll_.copy();
  held->scrollback.assign(reinterpret_cast<const char*>(scrollback.data()), scrollback.size());
  held->input = input_->held();
  held->viewers.reserve(viewers_.size());
  for (const auto& [number, viewer] : viewers_) {
    auto owed = viewer->owed();
    auto site = viewer->site()->release();
    if (site) {
      held->viewers.push_back({std::move(site).value().take(), number, std::move(owed)});
    }
  }
  return held;
}

void TerminalConsole::leave(std::uint64_t number) {
  auto it = viewers_.find(number);
  if (it == viewers_.end()) {
    return;
  }
  const auto viewer = std::move(it->second);
  viewers_.erase(it);
  viewer->endQueue();
  if (viewers_.empty()) {
    close();
  }
  // The viewer gone may have been the one the console reader waited for.
  readerWake_->raise();
}

void TerminalConsole::close() {
  // A console write blocked at this moment fails, and so does the console reader's read.
  if (!end_.end(*conn_)) {
    return;
  }
  input_->close();
  const auto orphans = std::exchange(viewers_, {});
  for (const auto& [number, viewer] : orphans) {
    viewer->endQueue();
  }
  readerWake_->raise();
}

void TerminalConsole::cutOff(std::uint64_t number) {
  const auto viewer = viewers_.at(number);
  viewer->drop();
  leave(number);
  // Closing is the one signal an admin site gets that it must join again.
  viewer->site()->close();
}

Pace TerminalConsole::pace() {
  if (end_.ended()) {
    return {};
  }
  progress_.clear();
  numbers_.clear();
  for (const auto& [number, viewer] : viewers_) {
    progress_.push_back(viewer->progress());
    numbers_.push_back(number);
  }
  const auto now = net::Clock::now();
  auto verdict = session::pace(progress_, now, limits_, patience_.left(now));
  for (const auto at : verdict.cutOff) {
    cutOff(numbers_[at]);
  }
  return verdict;
}

asio::awaitable<void> TerminalConsole::readOutput() {
  // The last read filled its buffer, so more is likely there already.
  bool readable = false;
  for (;;) {
    // The console waits, as on a real terminal, while its viewers have a lot to write; its
    // input goes on meanwhile.
    for (auto verdict = pace(); verdict.waitUntil; verdict = pace()) {
      const auto from = net::Clock::now();
      co_await readerWake_->wait(*verdict.waitUntil);
      if (verdict.onProbation) {
        const auto now = net::Clock::now();
        patience_.spend(now - from, now);
      }
    }
    // An idle console holds no buffer.
    auto in = co_await conn_->readWhenThere(kOutputReadBytes, readable);
    const auto got = in.got;
    meter_->add(got.n);
    if (got.n >= kOutputReadBytes / 2) {
      deliver(Chunk(std::move(in.bytes), got.n, kOutputReadBytes));
    } else if (got.n > 0) {
      // Copied out, so that a short read does not hold a whole buffer.
      deliver(Chunk(std::span(in.bytes.get(), got.n)));
    }
    if (got.ec) {
      break;
    }
    readable = got.n == kOutputReadBytes;
    if (readable) {
      // One read per trip through the event loop: the writers write it out, and the other
      // consoles take their turn, before the next.
      co_await asio::post(ex_, asio::use_awaitable);
    }
  }
  close();
}

void TerminalConsole::deliver(const Chunk& chunk) {
  // Bytes read after the console closed belong to nobody: a newer console of the same key
  // has a scrollback of its own.
  if (end_.ended()) {
    return;
  }
  scroll_.append(chunk.bytes());
  for (const auto& [number, viewer] : viewers_) {
    viewer->enqueue(chunk);
  }
}

// A viewer that can no longer be written to has gone, even while its input reader waits on a
// console that takes no input; one whose writer ended as it left is out already.
asio::awaitable<void> TerminalConsole::writeOutput(Member /*member*/,
                                                   std::shared_ptr<TerminalViewer> viewer,
                                                   std::vector<std::byte> scrollback) {
  co_await viewer->writeOut(std::move(scrollback));
}

asio::awaitable<void> TerminalConsole::readInput(Member /*member*/, asio::any_io_executor ex,
                                                 net::ConnectionPtr site,
                                                 std::shared_ptr<ConsoleInput> input) {
  co_await relayInput(std::move(ex), std::move(site), std::move(input));
}

}  // namespace zc::session
