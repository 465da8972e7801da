// Viewers with the reading habits of real admin sites (bursts, pauses, slow and dead readers)
// on one console that writes as fast as the broker takes it: who gets every byte, who is cut
// off and when, and how long the first viewer was held up.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "bench/load_commands.h"
#include "internal/net/stream_connection.h"
#include "internal/net/task.h"

namespace zc::bench {

namespace {

using net::use_nothrow;

// "never", or "read" with options: ":rate=B" bytes per second (unpaced without), and
// ":every=B:pause=MS[:times=N]", a pause of MS milliseconds after each B bytes, N times at most.
struct Habit {
  bool reads = true;
  std::uint64_t rate = 0;
  std::uint64_t every = 0;
  std::chrono::milliseconds pause{0};
  std::uint64_t times = UINT64_MAX;
};

std::optional<Habit> parseHabit(std::string_view text) {
  Habit habit;
  if (text == "never") {
    habit.reads = false;
    return habit;
  }
  if (!text.starts_with("read")) {
    return std::nullopt;
  }
  text.remove_prefix(4);
  while (!text.empty()) {
    if (text[0] != ':') {
      return std::nullopt;
    }
    text.remove_prefix(1);
    const auto end = std::min(text.find(':'), text.size());
    const auto field = text.substr(0, end);
    text.remove_prefix(end);
    const auto eq = field.find('=');
    std::uint64_t value = 0;
    if (eq == std::string_view::npos ||
        std::from_chars(field.data() + eq + 1, field.data() + field.size(), value).ptr !=
            field.data() + field.size()) {
      return std::nullopt;
    }
    const auto name = field.substr(0, eq);
    if (name == "rate") {
      habit.rate = value;
    } else if (name == "every") {
      habit.every = value;
    } else if (name == "pause") {
      habit.pause = std::chrono::milliseconds(value);
    } else if (name == "times") {
      habit.times = value;
    } else {
      return std::nullopt;
    }
  }
  return habit;
}

struct Viewer {
  Habit habit;
  std::uint64_t got = 0;
  std::error_code ended;  // the broker closed the connection, or a byte was wrong
  Clock::time_point endedAt;
  bool joined = false;

  void end(std::error_code ec) {
    ended = ec;
    endedAt = Clock::now();
  }
};

struct Pacing {
  Pacing(Run& r, Endpoint to, std::string line, std::uint64_t n, std::chrono::seconds w)
      : run(r), endpoint(to), admission(std::move(line)), goal(w.count() == 0 ? n : UINT64_MAX),
        window(w), allJoined(r.io(), asio::steady_timer::time_point::max()),
        firstDone(r.io(), asio::steady_timer::time_point::max()) {}

  void fail(std::string_view what, std::error_code ec) {
    std::fprintf(stderr, "zc-load: viewer %s: %s\n", std::string(what).c_str(),
                 ec.message().c_str());
    failed = true;
    run.finish();
  }
  void finished() {
    if (++done == viewers.size()) {
      run.finish();
    }
  }

  Run& run;
  const Endpoint endpoint;
  const std::string admission;
  // The bytes every viewer is to get: --bytes, or, with a window, all the first viewer got.
  std::uint64_t goal;
  // When not 0, the first viewer reads by its habit for this long instead of to a count.
  const std::chrono::seconds window;
  Clock::time_point windowEnd = Clock::time_point::max();
  std::vector<Viewer> viewers;
  // Never expire: cancelled once every viewer has joined, and once the first has read all.
  asio::steady_timer allJoined;
  asio::steady_timer firstDone;
  std::size_t joined = 0;
  std::size_t done = 0;
  bool failed = false;
  bool firstFinished = false;
  Clock::time_point start;
  Clock::time_point firstEnd;
  // The first viewer's bytes at each tenth of a second after the start.
  std::vector<std::uint64_t> samples;
};

// Reads what the socket holds, checking the pattern, until the goal, its end, or a second of
// silence (the broker holds the connection, nothing more comes).
asio::awaitable<void> drain(Pacing& p, Socket& socket, Viewer& v, std::byte* buf) {
  asio::steady_timer quiet(p.run.io());
  while (v.got < p.goal && !v.ended) {
    quiet.expires_after(std::chrono::seconds(1));
    quiet.async_wait([&socket](std::error_code ec) {
      if (!ec) {
        socket.cancel();
      }
    });
    const auto want = std::min<std::uint64_t>(kIoBytes, p.goal - v.got);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf, want), use_nothrow);
    quiet.cancel();
    if (std::memcmp(buf, patternAt(v.got), n) != 0) {
      v.end(corrupted());
    }
    v.got += n;
    if (ec == asio::error::operation_aborted) {
      break;
    }
    if (ec) {
      v.end(ec);
    }
  }
}

// Reads by its habit until it has every byte (the first: or its window has passed) or the
// broker ends it; a viewer other than the first drops its habit once the first is done, and
// takes what is left at once.
asio::awaitable<void> habitualRead(Pacing& p, Socket& socket, Viewer& v, bool first,
                                   std::byte* buf) {
  auto origin = Clock::now();
  std::uint64_t nextPause = v.habit.every;
  std::uint64_t pauses = 0;
  while (v.got < p.goal && !v.ended && (first ? Clock::now() < p.windowEnd : !p.firstFinished)) {
    if (v.habit.every != 0 && v.got >= nextPause && pauses < v.habit.times) {
      nextPause += v.habit.every;
      ++pauses;
      asio::steady_timer wait(p.run.io(), v.habit.pause);
      co_await wait.async_wait(use_nothrow);
      origin += v.habit.pause;
    }
    co_await pace(origin, v.got, v.habit.rate);
    std::uint64_t want = std::min<std::uint64_t>(kIoBytes, p.goal - v.got);
    if (v.habit.rate != 0) {
      want = std::clamp<std::uint64_t>(v.habit.rate / 50, 1, want);
    }
    if (v.habit.every != 0 && pauses < v.habit.times) {
      want = std::min(want, std::max<std::uint64_t>(nextPause - std::min(nextPause, v.got), 1));
    }
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf, want), use_nothrow);
    if (std::memcmp(buf, patternAt(v.got), n) != 0) {
      v.end(corrupted());
    }
    v.got += n;
    if (ec) {
      v.end(ec);
    }
  }
}

asio::awaitable<void> pacingViewer(std::shared_ptr<Pacing> p, std::size_t index) {
  Socket socket(p->run.io());
  auto& v = p->viewers[index];
  if (auto ec = co_await openViewer(socket, p->endpoint, p->admission)) {
    co_return p->fail("connect", ec);
  }
  if (auto ec = co_await expectMarker(socket)) {
    co_return p->fail("join", ec);
  }
  v.joined = true;
  if (++p->joined == p->viewers.size()) {
    p->start = Clock::now();
    if (p->window.count() != 0) {
      p->windowEnd = p->start + p->window;
    }
    p->allJoined.cancel();
  } else {
    co_await p->allJoined.async_wait(use_nothrow);
  }
  const std::byte go{'g'};
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&go, 1), use_nothrow); ec) {
    co_return p->fail("go-ahead", ec);
  }
  std::unique_ptr<std::byte[]> buf(new std::byte[kIoBytes]);
  const bool first = index == 0;
  if (v.habit.reads) {
    co_await habitualRead(*p, socket, v, first, buf.get());
  }
  if (first) {
    if (p->window.count() != 0) {
      p->goal = v.got;
    }
    p->firstFinished = true;
    p->firstEnd = Clock::now();
    p->firstDone.cancel();
  } else {
    if (!p->firstFinished) {
      co_await p->firstDone.async_wait(use_nothrow);
    }
    co_await drain(*p, socket, v, buf.get());
  }
  p->finished();
}

// Samples the first viewer's progress every tenth of a second until it has everything.
asio::awaitable<void> sampleFirst(std::shared_ptr<Pacing> p) {
  co_await p->allJoined.async_wait(use_nothrow);
  asio::steady_timer tick(p->run.io());
  auto at = Clock::now();
  while (!p->firstFinished) {
    p->samples.push_back(p->viewers[0].got);
    at += std::chrono::milliseconds(100);
    tick.expires_at(at);
    co_await tick.async_wait(use_nothrow);
  }
}

// How long the first viewer was held up: the end of the last tenth of a second before it
// finished in which it took less than 1 MB/s. Then its rate from there to its end.
std::pair<double, double> heldUp(const Pacing& p) {
  std::size_t last = 0;
  for (std::size_t i = 1; i < p.samples.size(); ++i) {
    if (p.samples[i] - p.samples[i - 1] < 100000) {
      last = i;
    }
  }
  const double held = 0.1 * static_cast<double>(last);
  const double total = std::chrono::duration<double>(p.firstEnd - p.start).count();
  const auto from = last < p.samples.size() ? p.samples[last] : p.viewers[0].got;
  const double after =
      total > held ? static_cast<double>(p.viewers[0].got - from) / (total - held) / 1e6 : 0;
  return {held, after};
}

}  // namespace

int runPacing(Options& opts) {
  const auto to = opts.broker("connect");
  const auto admission = opts.admission();
  const auto bytes = opts.number("bytes", 0);
  const std::chrono::seconds window(opts.number("window", 0));
  const auto habits = opts.text("viewers");
  const auto limit = opts.seconds(120);
  Run run(limit);
  if (!opts.check()) {
    return 2;
  }
  if ((bytes == 0) == (window.count() == 0) || window >= limit) {
    std::fprintf(stderr, "zc-load: give one of --bytes (at least 1) and --window (shorter than "
                         "--seconds)\n");
    return 2;
  }
  auto p = std::make_shared<Pacing>(run, to, admission, bytes, window);
  for (std::size_t at = 0; at <= habits.size();) {
    const auto end = std::min(habits.find(',', at), habits.size());
    const auto habit = parseHabit(std::string_view(habits).substr(at, end - at));
    if (!habit) {
      std::fprintf(stderr, "zc-load: --viewers takes never or read[:rate=B][:every=B:pause=MS"
                           "[:times=N]], comma-separated\n");
      return 2;
    }
    p->viewers.push_back(
        Viewer{.habit = *habit, .got = 0, .ended = {}, .endedAt = {}, .joined = false});
    at = end + 1;
  }
  if (!p->viewers[0].habit.reads) {
    std::fprintf(stderr, "zc-load: the first viewer must read\n");
    return 2;
  }
  raiseFileLimit();
  for (std::size_t i = 0; i < p->viewers.size(); ++i) {
    net::spawnTask(run.io().get_executor(), pacingViewer(p, i));
  }
  net::spawnTask(run.io().get_executor(), sampleFirst(p));
  if (run.run() != Run::End::finished || p->failed) {
    if (!p->failed) {
      std::fprintf(stderr, "zc-load: pacing did not finish: %zu of %zu joined, %zu done\n",
                   p->joined, p->viewers.size(), p->done);
    }
    return 1;
  }
  const auto [held, after] = heldUp(*p);
  const double seconds = std::chrono::duration<double>(p->firstEnd - p->start).count();
  std::printf("result mbps=%.1f held_s=%.1f after_mbps=%.1f",
              static_cast<double>(p->viewers[0].got) / seconds / 1e6, held, after);
  for (std::size_t i = 0; i < p->viewers.size(); ++i) {
    const auto& v = p->viewers[i];
    const char* state = v.ended == corrupted() ? "corrupt"
                        : v.ended              ? "cut"
                        : v.got >= p->goal     ? "all"
                                               : "held";
    std::printf(" v%zu=%s v%zu_bytes=%llu", i, state, i, static_cast<unsigned long long>(v.got));
    if (v.ended) {
      // When the viewer saw its end, after what its buffers still held.
      std::printf(" v%zu_end_s=%.2f", i,
                  std::chrono::duration<double>(v.endedAt - p->start).count());
    }
  }
  std::printf("\n");
  return 0;
}

}  // namespace zc::bench
