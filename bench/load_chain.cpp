// A chain of viewers that join one after another and never read, beside one fast viewer of a
// console that writes as fast as the broker takes it: the fast viewer's rate alone and during
// the chain, and whether the broker cut every non-reader off.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "bench/load_commands.h"
#include "internal/net/stream_connection.h"
#include "internal/net/task.h"

namespace zc::bench {

namespace {

using net::use_nothrow;

// Once the chain is over, each non-reader is read out. One the broker has cut off holds no
// more than its kernel buffers and then ends; one that yields more than this, or nothing for
// a second, or goes on for 5 seconds, is still joined.
constexpr std::uint64_t kStillJoinedBytes = 64ull << 20;
constexpr auto kQuiet = std::chrono::seconds(1);
constexpr auto kDrainLimit = std::chrono::seconds(5);

struct NonReader {
  enum class State { joined, cut, corrupt };

  explicit NonReader(asio::io_context& io) : socket(io) {}

  Socket socket;
  State state = State::joined;
  // What it held once the chain was over (its kernel buffers, when it was cut off).
  std::uint64_t held = 0;
};

struct Chain {
  Chain(Run& r, Endpoint to, std::string line, std::size_t n, std::chrono::milliseconds e,
        std::chrono::seconds a, std::chrono::seconds g)
      : run(r), endpoint(to), admission(std::move(line)), count(n), every(e), alone(a), grace(g),
        fast(r.io()), drained(r.io(), asio::steady_timer::time_point::max()) {}

  void fail(std::string_view what, std::error_code ec) {
    std::fprintf(stderr, "zc-load: %s: %s\n", std::string(what).c_str(), ec.message().c_str());
    failed = true;
    run.finish();
  }

  Run& run;
  const Endpoint endpoint;
  const std::string admission;
  const std::size_t count;
  const std::chrono::milliseconds every;
  const std::chrono::seconds alone;
  const std::chrono::seconds grace;
  Socket fast;
  std::uint64_t fastGot = 0;
  // Stable addresses: each non-reader's drain holds a reference to it.
  std::deque<NonReader> nonReaders;
  // Never expires; cancelled once every non-reader has been read out.
  asio::steady_timer drained;
  std::size_t drains = 0;
  bool failed = false;
};

// The fast viewer: every byte, in order, as fast as it comes, until the run ends.
asio::awaitable<void> readFast(std::shared_ptr<Chain> c) {
  auto ec = co_await readPattern(c->fast, 0, c->fastGot);
  c->fail("the fast viewer, after " + std::to_string(c->fastGot) + " bytes", ec);
}

// Checks a non-reader's bytes. It joined in the middle of the stream, so the first byte of its
// scrollback tells where in the pattern it starts (after the marker, if that is still there).
bool continues(std::optional<std::uint64_t>& pos, const std::byte* data, std::size_t n) {
  if (!pos && n != 0) {
    if (data[0] == kMarker) {
      pos = 0;
      ++data;
      --n;
    } else if (std::to_integer<std::size_t>(data[0]) < kPatternPeriod) {
      pos = std::to_integer<std::uint64_t>(data[0]);
    } else {
      return false;
    }
  }
  if (n == 0) {
    return true;
  }
  const bool same = std::memcmp(data, patternAt(*pos), n) == 0;
  *pos += n;
  return same;
}

// Reads a non-reader out: its end (cut off), or the signs that it is still joined.
asio::awaitable<void> readOut(std::shared_ptr<Chain> c, NonReader& nr) {
  std::unique_ptr<std::byte[]> buf(new std::byte[kIoBytes]);
  asio::steady_timer quiet(c->run.io());
  std::optional<std::uint64_t> pos;
  const auto until = Clock::now() + kDrainLimit;
  while (nr.state == NonReader::State::joined && nr.held <= kStillJoinedBytes &&
         Clock::now() < until) {
    quiet.expires_after(kQuiet);
    quiet.async_wait([&nr](std::error_code ec) {
      if (!ec) {
        nr.socket.cancel();
      }
    });
    auto [ec, n] =
        co_await nr.socket.async_read_some(asio::buffer(buf.get(), kIoBytes), use_nothrow);
    quiet.cancel();
    if (!continues(pos, buf.get(), n)) {
      nr.state = NonReader::State::corrupt;
    }
    nr.held += n;
    if (ec == asio::error::operation_aborted) {
      break;
    }
    if (ec && nr.state == NonReader::State::joined) {
      nr.state = NonReader::State::cut;
    }
  }
  if (++c->drains == c->nonReaders.size()) {
    c->drained.cancel();
  }
}

asio::awaitable<void> waitUntil(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(use_nothrow);
}

double mbps(std::uint64_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / std::chrono::duration<double>(d).count() / 1e6;
}

// The fast viewer joins and starts the console; it reads alone for a while, then a non-reader
// joins at each step of the chain; a grace period lets the broker judge the last of them;
// then every non-reader is read out.
asio::awaitable<void> runChainSteps(std::shared_ptr<Chain> c) {
  auto ec = co_await openViewer(c->fast, c->endpoint, c->admission);
  if (!ec) {
    ec = co_await expectMarker(c->fast);
  }
  const std::byte go{'g'};
  if (!ec) {
    std::tie(ec, std::ignore) =
        co_await asio::async_write(c->fast, asio::buffer(&go, 1), use_nothrow);
  }
  if (ec) {
    co_return c->fail("the fast viewer's join", ec);
  }
  const auto start = Clock::now();
  net::spawnTask(c->run.io().get_executor(), readFast(c));
  co_await waitUntil(start + c->alone);
  const auto aloneGot = c->fastGot;
  const auto chainStart = Clock::now();
  const auto step = [&](std::size_t i) { return chainStart + c->every * static_cast<int>(i); };
  for (std::size_t i = 0; i < c->count; ++i) {
    co_await waitUntil(step(i));
    auto& nr = c->nonReaders.emplace_back(c->run.io());
    if (auto jec = co_await openViewer(nr.socket, c->endpoint, c->admission)) {
      co_return c->fail("non-reader " + std::to_string(i), jec);
    }
  }
  co_await waitUntil(step(c->count));
  const auto chainEnd = Clock::now();
  const auto chainGot = c->fastGot - aloneGot;
  co_await waitUntil(chainEnd + c->grace);
  for (auto& nr : c->nonReaders) {
    net::spawnTask(c->run.io().get_executor(), readOut(c, nr));
  }
  co_await c->drained.async_wait(use_nothrow);
  std::size_t cut = 0;
  std::size_t corrupt = 0;
  std::uint64_t buffered = 0;
  for (const auto& nr : c->nonReaders) {
    cut += nr.state == NonReader::State::cut ? 1 : 0;
    corrupt += nr.state == NonReader::State::corrupt ? 1 : 0;
    buffered = std::max(buffered, nr.state == NonReader::State::cut ? nr.held : 0);
  }
  std::printf("result alone_mbps=%.1f mbps=%.1f seconds=%.1f nonreaders=%zu cut=%zu held=%zu "
              "corrupt=%zu buffered_max=%llu\n",
              mbps(aloneGot, chainStart - start), mbps(chainGot, chainEnd - chainStart),
              std::chrono::duration<double>(chainEnd - chainStart).count(), c->count, cut,
              c->count - cut - corrupt, corrupt, static_cast<unsigned long long>(buffered));
  c->run.finish();
}

}  // namespace

int runChain(Options& opts) {
  const auto to = opts.broker("connect");
  const auto admission = opts.admission();
  const auto count = opts.number("count", std::nullopt);
  const std::chrono::milliseconds every(opts.number("every", std::nullopt));
  const std::chrono::seconds alone(opts.number("alone", 2));
  const std::chrono::seconds grace(opts.number("grace", 3));
  const auto limit = opts.seconds(120);
  Run run(limit);
  if (!opts.check()) {
    return 2;
  }
  if (admission.empty() || count == 0 || count > 10000 || every.count() == 0 ||
      alone.count() == 0 ||
      alone + grace + kDrainLimit + every * static_cast<int>(count) >= limit) {
    std::fprintf(stderr, "zc-load: chain needs --admit, --count and --every at least 1, and "
                         "--seconds longer than all its steps\n");
    return 2;
  }
  raiseFileLimit();
  auto c = std::make_shared<Chain>(run, to, admission, count, every, alone, grace);
  net::spawnTask(run.io().get_executor(), runChainSteps(c));
  if (run.run() != Run::End::finished || c->failed) {
    if (!c->failed) {
      std::fprintf(stderr, "zc-load: chain did not finish: %zu of %zu non-readers joined\n",
                   c->nonReaders.size(), c->count);
    }
    return 1;
  }
  return 0;
}

}  // namespace zc::bench
