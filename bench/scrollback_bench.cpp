// Micro-benchmarks of what the broker does for every read of console output: keep it in the
// scrollback, share it with each viewer's queue, and let each viewer's writer write it out.
#include <exception>
#include <memory>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <benchmark/benchmark.h>

#include "internal/net/signal.h"
#include "internal/net/stream_connection.h"
#include "internal/net/task.h"
#include "internal/session/terminal/chunk.h"
#include "internal/session/terminal/read_sizes.h"
#include "internal/session/terminal/scrollback.h"
#include "internal/session/terminal/terminal_viewer.h"

namespace {

using zc::session::Chunk;
using zc::session::kOutputReadBytes;
using zc::session::Scrollback;
using zc::session::TerminalViewer;

void BM_ScrollbackAppend(benchmark::State& state) {
  const std::vector<std::byte> read(static_cast<std::size_t>(state.range(0)), std::byte{'x'});
  Scrollback scroll;
  for (auto _ : state) {
    scroll.append(read);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(read.size()));
}
BENCHMARK(BM_ScrollbackAppend)->Arg(1)->Arg(kOutputReadBytes);

// A join's copy of a full scrollback.
void BM_ScrollbackCopy(benchmark::State& state) {
  const std::vector<std::byte> read(kOutputReadBytes, std::byte{'x'});
  Scrollback scroll;
  for (std::size_t i = 0; i < zc::session::kScrollbackBytes / kOutputReadBytes + 1; ++i) {
    scroll.append(read);
  }
  for (auto _ : state) {
    auto copy = scroll.copy();
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(zc::session::kScrollbackBytes));
}
BENCHMARK(BM_ScrollbackCopy);

// One read fanned out to every viewer, the way the console reader does it, written out by
// every viewer's writer into its socket, and taken from the far end.
void BM_FanOut(benchmark::State& state) {
  asio::io_context io(1);
  auto readerWake = std::make_shared<zc::net::Signal>(io.get_executor());
  std::vector<std::shared_ptr<TerminalViewer>> viewers;
  std::vector<asio::local::stream_protocol::socket> farEnds;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    asio::local::stream_protocol::socket a(io);
    asio::local::stream_protocol::socket b(io);
    asio::local::connect_pair(a, b);
    b.non_blocking(true);
    farEnds.push_back(std::move(b));
    viewers.push_back(std::make_shared<TerminalViewer>(zc::net::makeConnection(std::move(a)),
                                                       io.get_executor(),
                                                       zc::session::ViewerLimits{}, readerWake));
    zc::net::spawnTask(io.get_executor(),
                       [](std::shared_ptr<TerminalViewer> v) -> asio::awaitable<void> {
                         co_await v->writeOut({});
                       }(viewers.back()));
  }
  const std::vector<std::byte> read(kOutputReadBytes, std::byte{'x'});
  std::vector<std::byte> sink(kOutputReadBytes);
  Scrollback scroll;
  for (auto _ : state) {
    const Chunk chunk(read);
    scroll.append(read);
    for (const auto& viewer : viewers) {
      viewer->enqueue(chunk);
    }
    io.poll();
    io.restart();
    for (auto& end : farEnds) {
      std::error_code ec;
      while (end.read_some(asio::buffer(sink), ec) > 0) {
      }
    }
  }
  for (const auto& viewer : viewers) {
    viewer->endQueue();
  }
  io.run();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(read.size()));
}
BENCHMARK(BM_FanOut)->Arg(1)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
