// Timed probes through one connection at a time: keystroke echo, and joins served a scrollback.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include "bench/load_commands.h"
#include "internal/net/stream_connection.h"
#include "internal/net/task.h"

namespace zc::bench {

namespace {

using net::use_nothrow;

// Rounds run before the timed ones, so that caches and the kernel's socket state are warm.
constexpr std::uint64_t kWarmupRounds = 20;

struct Probe {
  Probe(Run& r, Endpoint to, std::string line, std::uint64_t n, std::uint64_t b)
      : run(r), endpoint(to), admission(std::move(line)), rounds(n), bytes(b) {}

  Run& run;
  const Endpoint endpoint;
  const std::string admission;
  const std::uint64_t rounds;
  const std::uint64_t bytes;
  std::vector<double> samples;
  // Joins: the time to the whole scrollback, beside the time to its first byte in `samples`.
  std::vector<double> wholeSamples;
  std::error_code failure;
};

asio::awaitable<std::error_code> roundTrip(Socket& socket, std::byte out) {
  if (auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&out, 1), use_nothrow); ec) {
    co_return ec;
  }
  std::byte in{};
  if (auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&in, 1), use_nothrow); ec) {
    co_return ec;
  }
  co_return in == out ? std::error_code{} : corrupted();
}

// One viewer of an echoing console: a byte out, the same byte back, round after round.
asio::awaitable<void> echoRounds(std::shared_ptr<Probe> p) {
  Socket socket(p->run.io());
  auto ec = co_await openViewer(socket, p->endpoint, p->admission);
  if (!ec && overTcp(p->endpoint)) {
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
  }
  if (!ec) {
    ec = co_await expectMarker(socket);
  }
  for (std::uint64_t i = 0; !ec && i < kWarmupRounds + p->rounds; ++i) {
    const auto began = Clock::now();
    ec = co_await roundTrip(socket, static_cast<std::byte>('a' + i % 26));
    if (!ec && i >= kWarmupRounds) {
      p->samples.push_back(microseconds(Clock::now() - began));
    }
  }
  p->failure = ec;
  p->run.finish();
}

// Connects, is admitted, and reads the whole scrollback; tells when its first byte came.
asio::awaitable<std::error_code> joinOnce(const Probe& p, Socket& socket,
                                          Clock::time_point& firstByte) {
  auto ec = co_await openViewer(socket, p.endpoint, p.admission);
  std::uint64_t pos = 0;
  if (!ec) {
    ec = co_await readPattern(socket, 1, pos);
  }
  firstByte = Clock::now();
  if (!ec) {
    ec = co_await readPattern(socket, p.bytes, pos);
  }
  co_return ec;
}

// A first viewer opens the console and stays, so that every timed join finds the console open
// and its scrollback full; each timed join then leaves again.
asio::awaitable<void> joinRounds(std::shared_ptr<Probe> p) {
  Socket primer(p->run.io());
  Clock::time_point firstByte;
  auto ec = co_await joinOnce(*p, primer, firstByte);
  for (std::uint64_t i = 0; !ec && i < kWarmupRounds + p->rounds; ++i) {
    Socket socket(p->run.io());
    const auto began = Clock::now();
    ec = co_await joinOnce(*p, socket, firstByte);
    if (!ec && i >= kWarmupRounds) {
      p->samples.push_back(microseconds(firstByte - began));
      p->wholeSamples.push_back(microseconds(Clock::now() - began));
    }
  }
  p->failure = ec;
  p->run.finish();
}

int probe(Options& opts, bool join) {
  const auto to = opts.broker("connect");
  const auto admission = opts.admission();
  const auto rounds = opts.number("rounds", join ? 200 : 2000);
  const auto bytes = join ? opts.number("bytes", 65536) : 0;
  Run run(opts.seconds(60));
  if (!opts.check()) {
    return 2;
  }
  if (rounds == 0 || (join && bytes == 0)) {
    std::fprintf(stderr, "zc-load: --rounds and --bytes must be at least 1\n");
    return 2;
  }
  auto p = std::make_shared<Probe>(run, to, admission, rounds, bytes);
  net::spawnTask(run.io().get_executor(), join ? joinRounds(p) : echoRounds(p));
  if (run.run() != Run::End::finished || p->failure) {
    std::fprintf(stderr, "zc-load: %s stopped after %zu of %llu rounds: %s\n",
                 join ? "join" : "echo", p->samples.size(), static_cast<unsigned long long>(rounds),
                 p->failure ? p->failure.message().c_str() : "out of time");
    return 1;
  }
  const double median = percentile(p->samples, 0.5);
  const double p99 = percentile(p->samples, 0.99);
  std::printf("result rounds=%zu median_us=%.1f p99_us=%.1f", p->samples.size(), median, p99);
  if (join) {
    std::printf(" whole_median_us=%.1f", percentile(p->wholeSamples, 0.5));
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int runEcho(Options& opts) {
  return probe(opts, false);
}

int runJoin(Options& opts) {
  return probe(opts, true);
}

}  // namespace zc::bench
