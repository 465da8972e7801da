// Crowds of viewers: a fan-out whose throughput is measured, and idle viewers that are held.
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "bench/load_commands.h"
#include "internal/net/stream_connection.h"
#include "internal/net/task.h"

namespace zc::bench {

namespace {

using net::use_nothrow;

// What the viewers of one fan-out run share. The event loop is single-threaded, so the
// counters need no lock.
struct Fanout {
  Fanout(Run& r, Endpoint to, std::string line, std::size_t v, std::uint64_t n, std::uint64_t pace,
         std::chrono::seconds w)
      : run(r), endpoint(to), admission(std::move(line)), count(v), bytes(n), rate(pace), window(w),
        progress(v), allJoined(r.io(), asio::steady_timer::time_point::max()), go(r.io()) {}

  // The first failure ends the run: a figure with a viewer missing would mean nothing.
  void fail(std::string_view what, std::error_code ec) {
    std::fprintf(stderr, "zc-load: viewer %s: %s\n", std::string(what).c_str(),
                 ec.message().c_str());
    failed = true;
    run.finish();
  }

  std::uint64_t received() const {
    std::uint64_t sum = 0;
    for (const auto n : progress) {
      sum += n;
    }
    return sum;
  }

  Run& run;
  const Endpoint endpoint;
  const std::string admission;
  const std::size_t count;
  const std::uint64_t bytes;
  const std::uint64_t rate;  // bytes per second each reading viewer takes; 0 unpaced
  // When not 0, the go-ahead waits for SIGUSR1, so that several runs start together, and the
  // run ends this long after it.
  const std::chrono::seconds window;
  std::vector<std::uint64_t> progress;
  // Never expires; cancelling it releases every viewer waiting for the others to join.
  asio::steady_timer allJoined;
  asio::signal_set go;
  std::size_t joined = 0;
  std::size_t done = 0;
  bool failed = false;
  Clock::time_point start;
  Clock::time_point end;

  // Counts a viewer in; the last to arrive says so and, unless the go-ahead waits for SIGUSR1,
  // starts the clock and wakes the others. True for it when it need not wait.
  bool allArrived() {
    if (++joined != count) {
      return false;
    }
    std::printf("# joined viewers=%zu\n", count);
    std::fflush(stdout);
    if (window.count() == 0) {
      release();
      return true;
    }
    go.async_wait([this](std::error_code ec, int) {
      if (!ec) {
        release();
      }
    });
    return false;
  }

  void release() {
    start = Clock::now();
    allJoined.cancel();
  }
};

// Connects and joins as a viewer; false (the run failed) when either step fails.
asio::awaitable<bool> joinFanout(Fanout& f, Socket& socket) {
  if (auto ec = co_await openViewer(socket, f.endpoint, f.admission)) {
    f.fail("connect", ec);
    co_return false;
  }
  if (auto ec = co_await expectMarker(socket)) {
    f.fail("join", ec);
    co_return false;
  }
  co_return true;
}

// Joins, waits for every other viewer to join, sends its go-ahead (through the broker only
// the first to arrive starts the console; a raw relay gives each viewer a console of its own),
// then reads the stream to its end.
asio::awaitable<void> fanoutViewer(std::shared_ptr<Fanout> f, std::size_t index) {
  Socket socket(f->run.io());
  const bool in = co_await joinFanout(*f, socket);
  if (!in) {
    co_return;
  }
  if (!f->allArrived()) {
    co_await f->allJoined.async_wait(use_nothrow);
  }
  const std::byte go{'g'};
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&go, 1), use_nothrow); ec) {
    co_return f->fail("go-ahead", ec);
  }
  if (auto ec = co_await readPattern(socket, f->bytes, f->progress[index], f->rate)) {
    // The broker closes a viewer that has fallen 4 MiB behind; the count shows where.
    co_return f->fail("read after " + std::to_string(f->progress[index]) + " bytes", ec);
  }
  if (++f->done == f->count) {
    f->end = Clock::now();
    f->run.finish();
  }
}

// Ends the run once the window after the go-ahead has passed.
asio::awaitable<void> closeWindow(std::shared_ptr<Fanout> f) {
  co_await f->allJoined.async_wait(use_nothrow);
  asio::steady_timer wait(f->run.io(), f->window);
  co_await wait.async_wait(use_nothrow);
  f->end = Clock::now();
  f->run.finish();
}

// Holds the connections of joined idle viewers; the loop is single-threaded.
struct Crowd {
  Crowd(Run& r, Endpoint to, std::string line, std::size_t v)
      : run(r), endpoint(to), admission(std::move(line)), count(v) {}

  Run& run;
  const Endpoint endpoint;
  const std::string admission;
  const std::size_t count;
  std::vector<Socket> sockets;
  std::size_t next = 0;
  std::error_code failure;
  Clock::time_point start = Clock::now();
};

// How many joins are in flight at once: enough to keep the broker's accept loop busy, few
// enough to stay inside its listen backlog.
constexpr std::size_t kJoinsInFlight = 64;

// Joins viewer after viewer until the crowd is complete. A viewer has joined when its
// scrollback (the console's marker) has arrived.
asio::awaitable<void> joinIdle(std::shared_ptr<Crowd> c) {
  while (!c->failure && c->next < c->count) {
    ++c->next;
    Socket socket(c->run.io());
    auto ec = co_await openViewer(socket, c->endpoint, c->admission);
    if (!ec) {
      ec = co_await expectMarker(socket);
    }
    if (ec) {
      std::fprintf(stderr, "zc-load: idle viewer %zu: %s\n", c->sockets.size(),
                   ec.message().c_str());
      c->failure = ec;
      c->run.finish();
      co_return;
    }
    c->sockets.push_back(std::move(socket));
    if (c->sockets.size() == c->count) {
      std::printf("# ready viewers=%zu seconds=%.2f\n", c->count,
                  std::chrono::duration<double>(Clock::now() - c->start).count());
      std::fflush(stdout);
    }
  }
}

// A held connection is still open when a read finds nothing to read rather than its end.
bool stillOpen(Socket& socket) {
  std::byte b{};
  std::error_code ec;
  socket.non_blocking(true, ec);
  socket.read_some(asio::buffer(&b, 1), ec);
  return !ec || ec == asio::error::would_block;
}

}  // namespace

int runViewers(Options& opts) {
  const auto to = opts.broker("connect");
  const auto admission = opts.admission();
  const auto count = opts.number("count", 1);
  const auto bytes = opts.number("bytes", std::nullopt);
  const auto rate = opts.number("rate", 0) * 1000000;
  const auto windowSeconds = opts.number("window", 0);
  const auto limit = opts.seconds(60);
  Run run(limit);
  if (!opts.check()) {
    return 2;
  }
  if (count == 0 || windowSeconds >= static_cast<std::uint64_t>(limit.count())) {
    std::fprintf(stderr, "zc-load: --count must be at least 1, --window shorter than --seconds\n");
    return 2;
  }
  const std::chrono::seconds window(static_cast<std::chrono::seconds::rep>(windowSeconds));
  raiseFileLimit();
  auto f = std::make_shared<Fanout>(run, to, admission, count, bytes, rate, window);
  if (window.count() != 0) {
    std::error_code ec;
    f->go.add(SIGUSR1, ec);
    if (ec) {
      std::fprintf(stderr, "zc-load: SIGUSR1: %s\n", ec.message().c_str());
      return 1;
    }
    net::spawnTask(run.io().get_executor(), closeWindow(f));
  }
  for (std::size_t i = 0; i < count; ++i) {
    net::spawnTask(run.io().get_executor(), fanoutViewer(f, i));
  }
  const auto end = run.run();
  // An endless stream (--bytes 0) is measured until the run is stopped, or over its window.
  const bool measured = !f->failed && (end == Run::End::finished ||
                                       (bytes == 0 && window.count() == 0 && f->joined == count));
  if (!measured) {
    if (!f->failed) {
      std::fprintf(stderr, "zc-load: viewers did not finish: %zu of %zu joined, %zu done\n",
                   f->joined, f->count, f->done);
    }
    return 1;
  }
  const auto until = end == Run::End::finished ? f->end : Clock::now();
  const double seconds = std::chrono::duration<double>(until - f->start).count();
  const auto received = f->received();
  std::printf("result viewers=%zu bytes=%llu seconds=%.3f mbps=%.1f\n", f->count,
              static_cast<unsigned long long>(received), seconds,
              static_cast<double>(received) / seconds / 1e6);
  return 0;
}

int runIdle(Options& opts) {
  const auto to = opts.broker("connect");
  const auto admission = opts.admission();
  const auto count = opts.number("count", std::nullopt);
  Run run(opts.seconds(120));
  if (!opts.check()) {
    return 2;
  }
  raiseFileLimit();
  auto c = std::make_shared<Crowd>(run, to, admission, count);
  c->sockets.reserve(count);
  for (std::size_t i = 0; i < kJoinsInFlight && i < count; ++i) {
    net::spawnTask(run.io().get_executor(), joinIdle(c));
  }
  // Held until told (a signal) or the time bound, then checked: every viewer still joined?
  run.run();
  std::size_t held = 0;
  for (auto& socket : c->sockets) {
    held += stillOpen(socket) ? 1u : 0u;
  }
  std::printf("result viewers=%llu joined=%zu held=%zu\n", static_cast<unsigned long long>(count),
              c->sockets.size(), held);
  return c->failure || held != count ? 1 : 0;
}

}  // namespace zc::bench
