#include "internal/session/terminal/terminal_console.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "internal/dial/dial.h"
#include "internal/net/listener.h"
#include "internal/net/task.h"
#include "internal/net/tcp.h"
#include "internal/session/service.h"
#include "internal/session/terminal/read_sizes.h"
#include "tests/support/byte_pattern.h"
#include "tests/support/fake_dial.h"
#include "tests/support/forwarding_connection.h"
#include "tests/support/io_fixture.h"
#include "tests/support/lone_service.h"
#include "tests/support/loop.h"
#include "tests/support/registry.h"
#include "tests/support/serving_broker.h"
#include "tests/support/shell_console.h"

namespace zc::session {
namespace {

using namespace std::chrono_literals;
using net::ConnectionPtr;
using test::FakeConsoles;
using test::pattern;
using test::patternOffset;
using test::yieldUntil;

// Reads into `out` until `done(out)` holds or the stream fails.
asio::awaitable<void> readUntil(net::Connection& conn, std::string& out,
                                std::function<bool(const std::string&)> done) {
  std::array<char, kInputReadBytes> buf;
  while (!done(out)) {
    auto [n, ec] = co_await conn.read(asio::buffer(buf));
    out.append(buf.data(), n);
    if (ec) {
      co_return;
    }
  }
}

asio::awaitable<void> send(net::Connection& conn, std::string text) {
  co_await conn.write(asio::buffer(text));
}

// Writes the byte pattern for as long as `conn` takes it, a piece at a time, so that no test
// waits for a stream made up front.
asio::awaitable<void> sendPatternUntilClosed(net::Connection& conn) {
  constexpr std::size_t kPiece = 64 << 10;
  for (std::size_t offset = 0;; offset += kPiece) {
    const auto piece = pattern(offset, kPiece);
    if ((co_await conn.write(asio::buffer(piece))).ec) {
      co_return;
    }
  }
}

// An admin-site connection as the broker sees it, remembering every read the broker made.
class RecordingConnection final : public test::ForwardingConnection {
 public:
  using ForwardingConnection::ForwardingConnection;

  asio::awaitable<net::IoResult> read(asio::mutable_buffer buf) override {
    co_return record(buf, co_await inner()->read(buf));
  }
  net::IoResult tryRead(asio::mutable_buffer buf) override {
    return record(buf, inner()->tryRead(buf));
  }

  std::vector<std::string> reads;

 private:
  net::IoResult record(asio::mutable_buffer buf, net::IoResult result) {
    if (result.n > 0) {
      reads.emplace_back(static_cast<const char*>(buf.data()), result.n);
    }
    return result;
  }
};

// A console that takes its input a little at a time, as a pseudo-terminal with a full buffer
// does: every write is several writes, with other tasks running in between.
class TricklingConsole final : public test::ForwardingConnection {
 public:
  using ForwardingConnection::ForwardingConnection;

  asio::awaitable<net::IoResult> writeV(std::span<const asio::const_buffer> bufs) override {
    constexpr std::size_t kPiece = 1000;
    std::size_t total = 0;
    for (const auto& buf : bufs) {
      for (std::size_t at = 0; at < buf.size(); at += kPiece) {
        auto [n, ec] = co_await inner()->write(asio::buffer(buf + at, kPiece));
        total += n;
        if (ec) {
          co_return net::IoResult{total, ec};
        }
      }
    }
    co_return net::IoResult{total, {}};
  }
};

// A console whose first read completes at once with its last bytes and the end of the stream,
// as a stream that had read ahead can.
class EndingConsole final : public net::Connection {
 public:
  explicit EndingConsole(std::string last) : last_(std::move(last)) {}

  asio::awaitable<net::IoResult> read(asio::mutable_buffer buf) override {
    const auto n = std::min(buf.size(), last_.size());
    std::memcpy(buf.data(), last_.data(), n);
    last_.erase(0, n);
    co_return net::IoResult{n, asio::error::eof};
  }
  asio::awaitable<net::IoResult> writeV(std::span<const asio::const_buffer>) override {
    co_return net::IoResult{0, asio::error::bad_descriptor};
  }
  std::error_code close() override { return {}; }
  void setReadDeadline(net::Deadline) override {}
  void setWriteDeadline(net::Deadline) override {}

 private:
  std::string last_;
};

// A console that takes no input: a write to it waits until the console is closed.
class DeafConsole final : public test::ForwardingConnection {
 public:
  DeafConsole(ConnectionPtr inner, const asio::any_io_executor& ex)
      : ForwardingConnection(std::move(inner)),
        closedSignal_(ex, asio::steady_timer::time_point::max()) {}

  net::IoResult tryWriteV(std::span<const asio::const_buffer>) override {
    return {0, asio::error::would_block};
  }
  asio::awaitable<net::IoResult> writeV(std::span<const asio::const_buffer>) override {
    ++blockedWrites;
    co_await closedSignal_.async_wait(net::use_nothrow);
    co_return net::IoResult{0, asio::error::operation_aborted};
  }
  std::error_code close() override {
    closed = true;
    closedSignal_.cancel();
    return inner()->close();
  }

  int blockedWrites = 0;
  bool closed = false;

 private:
  asio::steady_timer closedSignal_;
};

class TerminalTest : public test::IoFixture {
 protected:
  TerminalTest()
      : consoles_(std::make_shared<FakeConsoles>()),
        service_(test::loneService(io_.get_executor(), test::dialInto(consoles_))),
        ctx_(std::make_shared<net::StopContext>(io_.get_executor())) {}

  // Joins a fresh admin site to the console "jail s <name>"; gives the admin site's end.
  asio::awaitable<ConnectionPtr> joinSite(std::string name = "n") {
    auto [site, ours] = connectionPair();
    const Admission admission{"s", ConsoleKind::jail, name, "/var/run/zelkovar-jail/c"};
    const auto ec = co_await service_->join(ctx_, admission, ++joined_, ours);
    EXPECT_FALSE(ec);
    co_return site;
  }

  std::uint64_t joined_ = 0;

  std::size_t viewerCount(const std::string& name = "n") const {
    return test::viewerNumbers(*service_, resourceKey(ConsoleKind::jail, "s", name)).size();
  }

  // Starts reading `site` to its end; the outcome lands in the slot.
  auto startReadToEnd(ConnectionPtr site) {
    auto out = std::make_shared<std::optional<std::pair<std::string, std::error_code>>>();
    net::spawnTask(io_.get_executor(), [](ConnectionPtr c, auto slot) -> asio::awaitable<void> {
      *slot = co_await test::readToEnd(*c);
    }(std::move(site), out));
    return out;
  }

  void settle() { test::settle(io_); }

  std::shared_ptr<FakeConsoles> consoles_;
  std::shared_ptr<Service> service_;
  net::StopContextPtr ctx_;
};

TEST_F(TerminalTest, LaterViewerGetsTheLastScrollbackBytesFirstThenLiveOutput) {
  constexpr std::size_t kLive = 5000;
  for (const std::size_t sent : {std::size_t{100}, kScrollbackBytes, std::size_t{70000}}) {
    SCOPED_TRACE(sent);
    const auto name = std::to_string(sent);
    run([&]() -> asio::awaitable<void> {
      auto first = co_await joinSite(name);
      auto console = consoles_->consoles.back();
      co_await send(*console, pattern(0, sent));
      // The first viewer gets no scrollback, and every byte from the first; once it has them
      // all, they have all been delivered.
      const auto firstSeen = co_await test::readExactly(*first, sent);
      EXPECT_TRUE(firstSeen == pattern(0, sent));
      auto later = co_await joinSite(name);
      co_await send(*console, pattern(sent, kLive));
      const std::size_t from = sent > kScrollbackBytes ? sent - kScrollbackBytes : 0;
      const auto laterSeen = co_await test::readExactly(*later, sent - from + kLive);
      EXPECT_EQ(laterSeen.size(), sent - from + kLive);
      EXPECT_EQ(patternOffset(laterSeen), from);
      const auto firstLive = co_await test::readExactly(*first, kLive);
      EXPECT_TRUE(firstLive == pattern(sent, kLive));
    });
  }
}

TEST_F(TerminalTest, EveryViewerSeesOneContiguousRunWhileViewersComeAndGo) {
  constexpr std::size_t kTotal = std::size_t{1} << 20;
  constexpr std::size_t kBlock = 1500;
  struct Visit {
    std::size_t joinAt;      // console bytes written before the viewer joins
    std::size_t leaveAfter;  // bytes the viewer reads before it leaves; 0 stays to the end
  };
  const std::vector<Visit> visits = {
      {0, 0},  // keeps the console open throughout
      {15000, 20000}, {50000, 0}, {100000, 70000}, {300000, 5000}, {301500, 0}, {900000, 0},
  };
  std::vector<std::string> seen(visits.size());
  std::vector<std::size_t> joinedAt(visits.size());
  std::vector<ConnectionPtr> sites(visits.size());
  std::size_t reading = visits.size();
  run([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    std::size_t joined = 0;
    for (std::size_t offset = 0; offset < kTotal; offset += kBlock) {
      for (; joined < visits.size() && visits[joined].joinAt <= offset; ++joined) {
        sites[joined] = co_await joinSite();
        joinedAt[joined] = offset;
        // Handed over uncalled, so that the task keeps its captures alive.
        net::spawnTask(ex, [&, i = joined]() -> asio::awaitable<void> {
          const auto leaveAfter = visits[i].leaveAfter;
          co_await readUntil(*sites[i], seen[i], [&](const std::string& got) {
            if (leaveAfter > 0) {
              return got.size() >= leaveAfter;
            }
            const auto at = patternOffset(std::string_view(got).substr(0, 8));
            return at && *at + got.size() >= kTotal;
          });
          if (leaveAfter > 0) {
            sites[i]->close();
          }
          --reading;
        });
      }
      co_await send(*consoles_->consoles[0], pattern(offset, std::min(kBlock, kTotal - offset)));
    }
    co_await yieldUntil([&] { return reading == 0; });
  });
  for (std::size_t i = 0; i < visits.size(); ++i) {
    SCOPED_TRACE(i);
    const auto at = patternOffset(seen[i]);
    ASSERT_TRUE(at.has_value()) << "not one contiguous run of the console's output";
    if (visits[i].leaveAfter == 0) {
      EXPECT_EQ(*at + seen[i].size(), kTotal);
    }
    // Whatever had been delivered when it joined was still in the scrollback.
    if (joinedAt[i] <= kScrollbackBytes) {
      EXPECT_EQ(*at, 0u);
    } else {
      EXPECT_LE(*at, joinedAt[i] - kScrollbackBytes);
    }
  }
  EXPECT_EQ(consoles_->dials, 1);
}

TEST_F(TerminalTest, InputOfTwoViewersTypingAtOnceReachesTheConsoleInWholeReads) {
  constexpr std::size_t kEach = 256 * 1024;
  std::array<std::string, 2> typed;
  for (std::size_t i = 0; i < kEach; ++i) {
    typed[0].push_back(static_cast<char>('a' + i % 26));
    typed[1].push_back(static_cast<char>('A' + i % 26));
  }
  service_ = test::loneService(
      io_.get_executor(),
      [state = consoles_](net::StopContextPtr,
                          std::string grant) -> asio::awaitable<Result<ConnectionPtr>> {
        auto conn = co_await test::fakeDial(state, std::move(grant));
        co_return ConnectionPtr(std::make_shared<TricklingConsole>(std::move(conn).value()));
      });
  std::array<std::shared_ptr<RecordingConnection>, 2> broker;
  std::string console;
  run([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    for (std::size_t v = 0; v < 2; ++v) {
      auto [site, ours] = connectionPair();
      broker[v] = std::make_shared<RecordingConnection>(ours);
      const Admission admission{"s", ConsoleKind::jail, "n", "/var/run/zelkovar-jail/c"};
      const auto ec = co_await service_->join(ctx_, admission, ++joined_, broker[v]);
      EXPECT_FALSE(ec);
      net::spawnTask(ex, [](ConnectionPtr s, std::string text) -> asio::awaitable<void> {
        co_await send(*s, std::move(text));
      }(site, typed[v]));
    }
    console = co_await test::readExactly(*consoles_->consoles[0], 2 * kEach);
  });
  // Walk the console's bytes: each run must be the next whole read of the viewer it came from.
  std::array<std::size_t, 2> next{0, 0};
  for (std::size_t at = 0; at < console.size();) {
    const std::size_t v = std::islower(static_cast<unsigned char>(console[at])) ? 0 : 1;
    ASSERT_LT(next[v], broker[v]->reads.size()) << "more input than viewer " << v << " sent";
    const auto& read = broker[v]->reads[next[v]++];
    ASSERT_EQ(console.compare(at, read.size(), read), 0)
        << "a read of viewer " << v << " was split or changed at console byte " << at;
    at += read.size();
  }
  for (std::size_t v = 0; v < 2; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(next[v], broker[v]->reads.size());
    std::string joined;
    for (const auto& read : broker[v]->reads) {
      EXPECT_LE(read.size(), kInputReadBytes);
      joined += read;
    }
    EXPECT_TRUE(joined == typed[v]);
  }
}

TEST_F(TerminalTest, LastViewerLeavingClosesTheConsoleAndTheNextJoinDialsAgain) {
  run([&]() -> asio::awaitable<void> {
    auto a = co_await joinSite();
    auto b = co_await joinSite();
    auto old = consoles_->consoles[0];
    a->close();
    co_await yieldUntil([&] { return viewerCount() == 1; });
    co_await send(*old, "still open");
    const auto live = co_await test::readExactly(*b, 10);
    EXPECT_EQ(live, "still open");
    b->close();
    const auto [input, end] = co_await test::readToEnd(*old);
    EXPECT_EQ(input, "") << "nobody typed";
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_EQ(viewerCount(), 0u);
    // A new console, with nothing of the old one's output.
    auto c = co_await joinSite();
    EXPECT_EQ(consoles_->dials, 2);
    co_await send(*consoles_->consoles[1], "new");
    const auto fresh = co_await test::readExactly(*c, 3);
    EXPECT_EQ(fresh, "new");
  });
}

TEST_F(TerminalTest, ConsoleEndStopsOutputButLeavesEachViewerUntilItsNextInput) {
  std::array<ConnectionPtr, 2> sites;
  run([&]() -> asio::awaitable<void> {
    sites[0] = co_await joinSite();
    sites[1] = co_await joinSite();
    co_await send(*consoles_->consoles[0], "bye");
    consoles_->consoles[0]->close();
    for (const auto& site : sites) {
      const auto last = co_await test::readExactly(*site, 3);
      EXPECT_EQ(last, "bye");
    }
    co_await yieldUntil([&] { return viewerCount() == 0; });
  });
  // Were either connection closed, its end would be there to read at once.
  auto first = startReadToEnd(sites[0]);
  auto second = startReadToEnd(sites[1]);
  settle();
  EXPECT_FALSE(first->has_value());
  EXPECT_FALSE(second->has_value());
  run([&]() -> asio::awaitable<void> {
    co_await send(*sites[0], "x");
    co_await yieldUntil([&] { return first->has_value(); });
  });
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first, std::pair(std::string(), std::error_code(asio::error::eof)));
  settle();
  EXPECT_FALSE(second->has_value());
  run([&]() -> asio::awaitable<void> {
    co_await send(*sites[1], "y");
    co_await yieldUntil([&] { return second->has_value(); });
  });
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ((*second)->first, "");
}

TEST_F(TerminalTest, ConsoleThatEndsAtOnceLetsItsViewerGoAtItsNextInput) {
  struct Case {
    std::string name;
    std::string output;  // what the viewer receives before the end
    Dial dial;
  };
  const std::vector<Case> cases = {
      {"closed right after the dial", "",
       [state = consoles_](net::StopContextPtr,
                           std::string grant) -> asio::awaitable<Result<ConnectionPtr>> {
         auto conn = co_await test::fakeDial(state, std::move(grant));
         state->consoles.back()->close();
         co_return conn;
       }},
      {"first read brings bytes and the end without waiting", "bye",
       [](net::StopContextPtr, std::string) -> asio::awaitable<Result<ConnectionPtr>> {
         co_return ConnectionPtr(std::make_shared<EndingConsole>("bye"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_ = test::loneService(io_.get_executor(), c.dial);
    ConnectionPtr site;
    run([&]() -> asio::awaitable<void> {
      site = co_await joinSite();
      const auto last = co_await test::readExactly(*site, c.output.size());
      EXPECT_EQ(last, c.output);
      co_await yieldUntil([&] {
        return service_->registered(resourceKey(ConsoleKind::jail, "s", "n")) == nullptr;
      });
    });
    auto end = startReadToEnd(site);
    settle();
    EXPECT_FALSE(end->has_value()) << "the broker closed the viewer's connection";
    run([&]() -> asio::awaitable<void> {
      co_await send(*site, "x");
      co_await yieldUntil([&] { return end->has_value(); });
    });
    ASSERT_TRUE(end->has_value());
    EXPECT_EQ(**end, std::pair(std::string(), std::error_code(asio::error::eof)));
  }
}

TEST_F(TerminalTest, LastViewerLeavingWhileItsInputIsBlockedClosesTheConsole) {
  // The viewer's end may come right behind the blocked input, or behind more input still: a
  // little, or more than the broker reads ahead, so that the end waits unread in the socket.
  for (const std::string& more : {std::string(), std::string("typed behind the blocked write"),
                                  std::string(100 << 10, 'p')}) {
    SCOPED_TRACE(more.size());
    auto deaf = std::make_shared<std::shared_ptr<DeafConsole>>();
    service_ = test::loneService(
        io_.get_executor(),
        [state = consoles_, deaf](net::StopContextPtr,
                                  std::string grant) -> asio::awaitable<Result<ConnectionPtr>> {
          auto conn = co_await test::fakeDial(state, std::move(grant));
          *deaf = std::make_shared<DeafConsole>(std::move(conn).value(),
                                                co_await asio::this_coro::executor);
          co_return ConnectionPtr(*deaf);
        });
    run([&]() -> asio::awaitable<void> {
      auto site = co_await joinSite();
      co_await send(*site, "typed");
      co_await yieldUntil([&] { return (*deaf)->blockedWrites > 0; });
      if (!more.empty()) {
        co_await send(*site, more);
      }
      site->close();
      co_await yieldUntil([&] {
        return service_->registered(resourceKey(ConsoleKind::jail, "s", "n")) == nullptr;
      });
    });
    EXPECT_TRUE((*deaf)->closed);
  }
}

TEST_F(TerminalTest, ViewerThatNeverReadsIsCutOffWhileOthersReceiveEverything) {
  constexpr std::size_t kTotal = 6 << 20;
  std::string fastSeen;
  std::pair<std::string, std::error_code> slowSeen;
  std::weak_ptr<TerminalViewer> slowViewer;
  run(
      [&]() -> asio::awaitable<void> {
        auto fast = co_await joinSite();
        auto slow = co_await joinSite();
        for (const auto& [number, viewer] :
             test::consoleAt<TerminalConsole>(*service_, resourceKey(ConsoleKind::jail, "s", "n"))
                 ->viewers()) {
          if (number == 2) {
            slowViewer = viewer;
          }
        }
        net::spawnTask(co_await asio::this_coro::executor,
                       send(*consoles_->consoles[0], pattern(0, kTotal)));
        fastSeen = co_await test::readExactly(*fast, kTotal);
        slowSeen = co_await test::readToEnd(*slow);
      },
      60s);
  EXPECT_EQ(fastSeen.size(), kTotal);
  EXPECT_EQ(patternOffset(fastSeen), 0u);
  // The broker closed the slow viewer's connection after what the socket had taken in.
  EXPECT_EQ(slowSeen.second, asio::error::eof);
  EXPECT_LT(slowSeen.first.size(), kTotal - ViewerLimits{}.queueLimit);
  EXPECT_EQ(patternOffset(slowSeen.first), 0u);
  // Nothing of the slow viewer is held any more: not its queue, not its record.
  EXPECT_EQ(viewerCount(), 1u);
  EXPECT_TRUE(slowViewer.expired());
}

TEST_F(TerminalTest, HeavyOutputWaitsForViewersThatKeepUpAndCutsOffOnlyAStalledOne) {
  // More than the cut-off, twice over, written as fast as the console's socket takes it.
  const std::size_t kTotal = 2 * ViewerLimits{}.queueLimit;
  std::string fastSeen;
  std::string slowSeen;
  std::pair<std::string, std::error_code> stalledSeen;
  std::size_t slowPeak = 0;
  run(
      [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        auto fast = co_await joinSite();
        auto slow = co_await joinSite();
        auto stalled = co_await joinSite();
        const auto slowViewer =
            test::consoleAt<TerminalConsole>(*service_, resourceKey(ConsoleKind::jail, "s", "n"))
                ->viewers()
                .at(2);
        net::spawnTask(ex, send(*consoles_->consoles[0], pattern(0, kTotal)));
        std::size_t reading = 2;
        net::spawnTask(ex, [&]() -> asio::awaitable<void> {
          fastSeen = co_await test::readExactly(*fast, kTotal);
          --reading;
        });
        // Far slower than the console: a small read, then every other task takes a turn.
        net::spawnTask(ex, [&]() -> asio::awaitable<void> {
          std::array<char, 1024> buf;
          while (slowSeen.size() < kTotal) {
            auto [n, ec] = co_await slow->read(asio::buffer(buf));
            slowSeen.append(buf.data(), n);
            slowPeak = std::max(slowPeak, slowViewer->progress().owed);
            if (ec) {
              break;
            }
            for (int i = 0; i < 4; ++i) {
              co_await asio::post(ex, asio::use_awaitable);
            }
          }
          --reading;
        });
        co_await yieldUntil([&] { return reading == 0; });
        stalledSeen = co_await test::readToEnd(*stalled);
      },
      60s);
  EXPECT_EQ(fastSeen.size(), kTotal);
  EXPECT_EQ(patternOffset(fastSeen), 0u);
  EXPECT_EQ(slowSeen.size(), kTotal);
  EXPECT_EQ(patternOffset(slowSeen), 0u);
  // The console waited for the slow viewer: it never owed much more than the mark.
  EXPECT_LE(slowPeak, ViewerLimits{}.highWater + 65536 + kChunkOverhead);
  // The stalled one was cut off, after what its socket had taken in.
  EXPECT_EQ(stalledSeen.second, asio::error::eof);
  EXPECT_LT(stalledSeen.first.size(), kTotal - ViewerLimits{}.queueLimit);
  EXPECT_EQ(patternOffset(stalledSeen.first), 0u);
  EXPECT_EQ(viewerCount(), 2u);
}

// How an admin site reads: at most `most` bytes a read, then `pause(bytes read so far)`.
struct ReadingHabit {
  std::string name;
  std::size_t most;
  std::function<asio::awaitable<void>(std::size_t)> pause;
};

asio::awaitable<void> noPause(std::size_t) {
  co_return;
}

// Reads `site` the way `habit` says, until `total` bytes or the end of the stream.
asio::awaitable<std::pair<std::string, std::error_code>>
readByHabit(net::Connection& site, std::size_t total, const ReadingHabit& habit) {
  std::pair<std::string, std::error_code> seen;
  std::vector<char> buf(habit.most);
  while (seen.first.size() < total) {
    const auto want = std::min(buf.size(), total - seen.first.size());
    auto [n, ec] = co_await site.read(asio::buffer(buf.data(), want));
    seen.first.append(buf.data(), n);
    if (ec) {
      seen.second = ec;
      break;
    }
    co_await habit.pause(seen.first.size());
  }
  co_return seen;
}

asio::awaitable<void> pauseFor(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(net::use_nothrow);
}

// Pauses for `d` each time another `step` bytes have been read, `times` times at most.
std::function<asio::awaitable<void>(std::size_t)>
pauseEvery(std::size_t step, std::chrono::milliseconds d, int times = -1) {
  auto next = std::make_shared<std::size_t>(step);
  auto left = std::make_shared<int>(times);
  return [=](std::size_t got) -> asio::awaitable<void> {
    if (got >= *next && *left != 0) {
      *next += step;
      --*left;
      co_await pauseFor(d);
    }
  };
}

TEST_F(TerminalTest, ReadersThatPauseOrReadInBurstsGetEveryByteAndStayJoined) {
  constexpr std::size_t kTotal = std::size_t{8} << 20;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const ReadingHabit fast{"fast", 65536, noPause};
  // Stops after its first MiB until the pacing rule has judged it stalled, and a while more.
  auto stalledOnce = std::make_shared<bool>(false);
  const auto stallOnce = [this, stalledOnce](std::size_t got) -> asio::awaitable<void> {
    if (got < kMiB || *stalledOnce) {
      co_return;
    }
    *stalledOnce = true;
    const auto console =
        test::consoleAt<TerminalConsole>(*service_, resourceKey(ConsoleKind::jail, "s", "n"));
    const auto viewer = console->viewers().begin()->second;
    co_await yieldUntil([&] {
      return net::Clock::now() - viewer->progress().since > ViewerLimits{}.window + 250ms;
    });
  };
  struct Case {
    std::string name;
    std::vector<ReadingHabit> readers;
  };
  const std::vector<Case> cases = {
      {"a lone viewer that stops for longer than the window", {{"stops once", 4096, stallOnce}}},
      {"beside a fast reader, one reading a MiB in bursts with pauses",
       {fast, {"bursts", 65536, pauseEvery(kMiB, 300ms)}}},
      {"beside a fast reader, one that pauses a second twice",
       {fast, {"pauses", 65536, pauseEvery(3 * kMiB, 1s, 2)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    consoles_ = std::make_shared<FakeConsoles>();
    service_ = test::loneService(io_.get_executor(), test::dialInto(consoles_));
    std::vector<std::pair<std::string, std::error_code>> seen(c.readers.size());
    bool open = false;
    run(
        [&]() -> asio::awaitable<void> {
          const auto ex = co_await asio::this_coro::executor;
          std::vector<ConnectionPtr> sites;
          for (std::size_t i = 0; i < c.readers.size(); ++i) {
            sites.push_back(co_await joinSite());
          }
          net::spawnTask(ex, send(*consoles_->consoles[0], pattern(0, kTotal)));
          std::size_t reading = c.readers.size();
          for (std::size_t i = 0; i < c.readers.size(); ++i) {
            net::spawnTask(ex, [&, i]() -> asio::awaitable<void> {
              seen[i] = co_await readByHabit(*sites[i], kTotal, c.readers[i]);
              --reading;
            });
          }
          co_await yieldUntil([&] { return reading == 0; });
          open = service_->registered(resourceKey(ConsoleKind::jail, "s", "n")) != nullptr;
        },
        60s);
    for (std::size_t i = 0; i < c.readers.size(); ++i) {
      SCOPED_TRACE(c.readers[i].name);
      EXPECT_EQ(seen[i].second, std::error_code{});
      EXPECT_EQ(seen[i].first.size(), kTotal);
      EXPECT_EQ(patternOffset(seen[i].first), 0u);
    }
    EXPECT_TRUE(open);
    EXPECT_EQ(viewerCount(), c.readers.size());
  }
}

TEST_F(TerminalTest, ATrickleBesideAFastReaderIsCutOffAndTheFastOneGetsEverything) {
  const std::size_t kTotal = 3 * ViewerLimits{}.queueLimit;
  std::string fastSeen;
  std::pair<std::string, std::error_code> trickleSeen;
  // About 20 KB/s, until the fast one has everything; then what its socket holds, at once.
  bool fastDone = false;
  const ReadingHabit trickle{"trickle", 1024, [&](std::size_t) -> asio::awaitable<void> {
                               if (!fastDone) {
                                 co_await pauseFor(50ms);
                               }
                             }};
  run(
      [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        auto fast = co_await joinSite();
        auto slow = co_await joinSite();
        net::spawnTask(ex, send(*consoles_->consoles[0], pattern(0, kTotal)));
        net::spawnTask(ex, [&]() -> asio::awaitable<void> {
          trickleSeen = co_await readByHabit(*slow, kTotal, trickle);
        });
        fastSeen = co_await test::readExactly(*fast, kTotal);
        fastDone = true;
        co_await yieldUntil(
            [&] { return trickleSeen.second || trickleSeen.first.size() == kTotal; });
      },
      60s);
  EXPECT_EQ(fastSeen.size(), kTotal);
  EXPECT_EQ(patternOffset(fastSeen), 0u);
  EXPECT_EQ(trickleSeen.second, asio::error::eof);
  EXPECT_EQ(patternOffset(trickleSeen.first), 0u);
  EXPECT_EQ(viewerCount(), 1u);
}

// Reads `site` at a steady `rate` (bytes a second, on average from the first read) for `span`.
asio::awaitable<std::pair<std::string, std::error_code>>
readSteadily(net::Connection& site, std::size_t rate, std::chrono::milliseconds span) {
  std::pair<std::string, std::error_code> seen;
  std::array<char, kInputReadBytes> buf;
  const auto from = net::Clock::now();
  for (auto now = from; now - from < span; now = net::Clock::now()) {
    const auto due = static_cast<std::size_t>(static_cast<double>(rate) *
                                              std::chrono::duration<double>(now - from).count());
    if (seen.first.size() >= due) {
      co_await pauseFor(10ms);
      continue;
    }
    auto [n, ec] =
        co_await site.read(asio::buffer(buf.data(), std::min(buf.size(), due - seen.first.size())));
    seen.first.append(buf.data(), n);
    if (ec) {
      seen.second = ec;
      break;
    }
  }
  co_return seen;
}

TEST_F(TerminalTest, ASteadyReaderAboveTheFloorStaysJoinedWhateverItsSocketHoldsBack) {
  // An admin-site socket as the listener makes it: the room the kernel keeps for it decides
  // when a writer sees progress (on Linux a Unix socket is writable again only once three
  // quarters of its doubled buffer are free), which must not count as what the viewer took;
  // and the kernel counts what it took a buffer at a time. A reader 17% above the floor.
  constexpr std::size_t kRate = std::size_t{150} << 10;
  std::size_t fastSeen = 0;
  std::pair<std::string, std::error_code> steadySeen;
  run(
      [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        std::vector<ConnectionPtr> sites;
        for (int i = 0; i < 2; ++i) {
          auto [site, ours] = connectionPair();
          std::static_pointer_cast<net::UnixConnection>(ours)->stream().set_option(
              asio::socket_base::send_buffer_size(net::kSiteSendBufferBytes));
          const Admission admission{"s", ConsoleKind::jail, "n", "/var/run/zelkovar-jail/c"};
          EXPECT_FALSE(co_await service_->join(ctx_, admission, ++joined_, ours));
          sites.push_back(site);
        }
        net::spawnTask(ex, sendPatternUntilClosed(*consoles_->consoles[0]));
        net::spawnTask(ex, [&]() -> asio::awaitable<void> {
          std::vector<char> buf(65536);
          for (;;) {
            auto [n, ec] = co_await sites[0]->read(asio::buffer(buf));
            fastSeen += n;
            if (ec) {
              break;
            }
          }
        });
        steadySeen = co_await readSteadily(*sites[1], kRate, 5s);
        for (const auto& site : sites) {
          site->close();
        }
      },
      30s);
  EXPECT_EQ(steadySeen.second, std::error_code{});
  EXPECT_GE(steadySeen.first.size(), 4 * kRate);
  EXPECT_EQ(patternOffset(steadySeen.first), 0u);
  // It held the console to its own pace, as a live viewer above the floor may.
  EXPECT_GT(fastSeen, steadySeen.first.size());
}

TEST_F(TerminalTest, WhatAViewerPastedBeforeItsHalfCloseAllReachesASlowConsole) {
  // More than the input read ahead and the kernel's buffers together: part of it is still in
  // the socket, behind the viewer's end, when the relay learns of that end.
  constexpr std::size_t kPaste = std::size_t{1} << 20;
  std::string typed;
  for (std::size_t i = 0; i < kPaste; ++i) {
    typed.push_back(static_cast<char>('a' + i % 26));
  }
  std::string received;
  std::pair<std::string, std::error_code> echoed;
  run(
      [&]() -> asio::awaitable<void> {
        const auto ex = co_await asio::this_coro::executor;
        // Another viewer keeps the console open after the one that pastes has gone.
        auto stays = co_await joinSite();
        auto site = co_await joinSite();
        auto console = consoles_->consoles[0];
        net::spawnTask(ex, [&]() -> asio::awaitable<void> {
          co_await send(*site, typed);
          std::static_pointer_cast<net::UnixConnection>(site)->stream().shutdown(
              asio::socket_base::shutdown_send);
          echoed = co_await test::readToEnd(*site);
        });
        // The console takes its input at about 1.6 MB/s, and answers each piece: output that
        // the viewer still receives after its half-close, until its input is all delivered.
        std::array<char, 16384> buf;
        while (received.size() < kPaste) {
          auto [n, ec] = co_await console->read(asio::buffer(buf));
          received.append(buf.data(), n);
          if (ec) {
            break;
          }
          co_await send(*console, "+");
          co_await pauseFor(10ms);
        }
        co_await yieldUntil([&] { return !echoed.first.empty() && echoed.second; });
      },
      30s);
  EXPECT_EQ(received.size(), kPaste);
  EXPECT_TRUE(received == typed);
  // Joined until its input had reached the console, then gone.
  EXPECT_GE(echoed.first.size(), 32u);
  EXPECT_EQ(echoed.second, asio::error::eof);
  EXPECT_EQ(viewerCount(), 1u);
}

// A real shell behind a pseudo-terminal, reached through the real dial, shared by two admin
// sites over TCP.
class ShellTest : public test::IoFixture {
 protected:
  ShellTest() : shell_(io_) {}

  ConnectionPtr connect(std::uint16_t port) {
    asio::ip::tcp::socket s(io_);
    s.connect({asio::ip::address_v4::loopback(), port});
    return net::makeConnection(std::move(s));
  }

  test::ShellConsole shell_;
};

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

bool prompted(const std::string& text) {
  return contains(text, "# ") || contains(text, "$ ");
}

TEST_F(ShellTest, WhatOneAdminSiteTypesIsEchoedToBothWithItsOutput) {
  ASSERT_FALSE(shell_.start("/var/run/zelkovar-jail"));
  bool listening = false;
  run([&]() -> asio::awaitable<void> { listening = co_await shell_.logged("listening on"); });
  ASSERT_TRUE(listening);
  test::ServingBroker serving(2, dial::dialGrant);
  const auto port = serving.port();
  const auto key = resourceKey(ConsoleKind::jail, "tests", "shell");
  std::array<std::string, 2> seen;
  run(
      [&]() -> asio::awaitable<void> {
        std::array<ConnectionPtr, 2> sites{connect(port), connect(port)};
        for (std::size_t i = 0; i < 2; ++i) {
          co_await send(*sites[i], "jail tests shell " + shell_.path() + "\n");
          co_await readUntil(*sites[i], seen[i], prompted);
        }
        co_await send(*sites[0], "echo hello-$((6*7))\n");
        for (std::size_t i = 0; i < 2; ++i) {
          co_await readUntil(*sites[i], seen[i],
                             [](const auto& s) { return contains(s, "hello-42"); });
        }
        co_await send(*sites[1], "echo bye-$((2+3))\n");
        for (std::size_t i = 0; i < 2; ++i) {
          co_await readUntil(*sites[i], seen[i],
                             [](const auto& s) { return contains(s, "bye-5"); });
        }
        EXPECT_EQ(serving.viewers(key), 2u);
        for (const auto& site : sites) {
          site->close();
        }
        // socat's console process ends once the last viewer has gone, whether it saw the end
        // as EOF or as a broken pipe (the shell's last prompt still on its way); either way
        // socat reports the child's death.
        const bool ended = co_await shell_.logged("childdied(");
        EXPECT_TRUE(ended);
        EXPECT_EQ(serving.broker().table().placed(key), std::nullopt);
      },
      30s);
  EXPECT_EQ(serving.stop(), std::optional(false));
  for (const auto& text : seen) {
    EXPECT_TRUE(contains(text, "echo hello-$((6*7))")) << text;
    EXPECT_TRUE(contains(text, "hello-42")) << text;
    EXPECT_TRUE(contains(text, "echo bye-$((2+3))")) << text;
    EXPECT_TRUE(contains(text, "bye-5")) << text;
  }
}

}  // namespace
}  // namespace zc::session
