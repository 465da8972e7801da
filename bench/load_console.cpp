// The console side: a server on a Unix socket (or, as a reference, on loopback TCP) that serves
// every connection on its own, the same way.
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "bench/load_commands.h"
#include "internal/net/stream_connection.h"
#include "internal/net/task.h"

namespace zc::bench {

namespace {

using net::use_nothrow;

enum class Mode {
  // The marker, then, after one byte of input, the pattern as fast as the peer takes it.
  stream,
  // The marker, then every byte of input sent back.
  echo,
  // The marker, then nothing.
  idle,
  // The pattern at once (a scrollback's worth), then nothing.
  fill,
};

std::optional<Mode> modeNamed(std::string_view name) {
  if (name == "stream") {
    return Mode::stream;
  }
  if (name == "echo") {
    return Mode::echo;
  }
  if (name == "idle") {
    return Mode::idle;
  }
  if (name == "fill") {
    return Mode::fill;
  }
  return std::nullopt;
}

struct Script {
  Mode mode;
  // Pattern bytes per connection; 0 streams until the peer goes.
  std::uint64_t bytes;
  // Bytes per second a stream is sent at; 0 as fast as the peer takes them.
  std::uint64_t rate;
  // A line is read before anything is sent, as a minimal server that is asked for a
  // scrollback would.
  bool line;
};

// Writes in kIoBytes blocks, so the peer is never the one kept waiting unless it is paced.
template <class Socket>
asio::awaitable<std::error_code> writePattern(Socket& socket, std::uint64_t bytes,
                                              std::uint64_t rate = 0) {
  const auto start = Clock::now();
  for (std::uint64_t pos = 0; bytes == 0 || pos < bytes;) {
    co_await pace(start, pos, rate);
    const auto n = bytes == 0 ? kIoBytes : std::min<std::uint64_t>(kIoBytes, bytes - pos);
    auto [ec, w] = co_await asio::async_write(socket, asio::buffer(patternAt(pos), n), use_nothrow);
    if (ec) {
      co_return ec;
    }
    pos += n;
  }
  co_return std::error_code{};
}

template <class Socket> asio::awaitable<std::error_code> writeMarker(Socket& socket) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&kMarker, 1), use_nothrow);
  co_return ec;
}

// Reads input until the peer goes; with `echo`, sends each read back first.
template <class Socket> asio::awaitable<void> readInput(Socket& socket, bool echo) {
  std::array<std::byte, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), use_nothrow);
    if (ec) {
      co_return;
    }
    if (echo) {
      auto [wec, w] = co_await asio::async_write(socket, asio::buffer(buf.data(), n), use_nothrow);
      if (wec) {
        co_return;
      }
    }
  }
}

// Reads up to and including a line feed, a byte at a time.
template <class Socket> asio::awaitable<std::error_code> readLine(Socket& socket) {
  for (std::byte b{}; b != std::byte{'\n'};) {
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&b, 1), use_nothrow);
    if (ec) {
      co_return ec;
    }
  }
  co_return std::error_code{};
}

template <class Socket> asio::awaitable<void> serve(Socket socket, Script script) {
  if (script.line && co_await readLine(socket)) {
    co_return;
  }
  if (script.mode == Mode::fill) {
    if (!co_await writePattern(socket, script.bytes)) {
      co_await readInput(socket, false);
    }
    co_return;
  }
  if (co_await writeMarker(socket)) {
    co_return;
  }
  if (script.mode == Mode::stream) {
    std::byte go{};
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&go, 1), use_nothrow);
    if (ec || co_await writePattern(socket, script.bytes, script.rate * 1000000)) {
      co_return;
    }
  }
  co_await readInput(socket, script.mode == Mode::echo);
}

template <class Acceptor, class Endpoint>
std::error_code listenOn(Acceptor& acceptor, const Endpoint& at) {
  std::error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) {
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    acceptor.bind(at, ec);
  }
  if (!ec) {
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  return ec;
}

template <class Acceptor>
asio::awaitable<void> acceptAll(Acceptor& acceptor, Script script, Run& run) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_nothrow);
    if (ec) {
      std::fprintf(stderr, "zc-load: accept: %s\n", ec.message().c_str());
      run.finish();
      co_return;
    }
    net::spawnTask(acceptor.get_executor(), serve(std::move(socket), script));
  }
}

// Listens, says so, and serves until the time bound or a signal; 1 when listening or accepting
// failed, the one way the run finishes early.
template <class Acceptor, class Endpoint> int serveOn(Run& run, const Endpoint& at, Script script) {
  Acceptor acceptor(run.io());
  if (auto ec = listenOn(acceptor, at)) {
    std::fprintf(stderr, "zc-load: listen: %s\n", ec.message().c_str());
    return 1;
  }
  std::printf("# listening\n");
  std::fflush(stdout);
  net::spawnTask(run.io().get_executor(), acceptAll(acceptor, script, run));
  return run.run() == Run::End::finished ? 1 : 0;
}

// A stale socket file from an earlier run would make the bind fail; nothing else is removed.
void removeStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    ::unlink(path.c_str());
  }
}

}  // namespace

int runConsole(Options& opts) {
  const auto path = opts.maybeText("socket");
  const auto tcp = opts.maybeText("listen") ? std::optional(opts.loopback("listen")) : std::nullopt;
  const auto mode = modeNamed(opts.text("mode"));
  const Script script{mode.value_or(Mode::idle), opts.number("bytes", 0), opts.number("rate", 0),
                      opts.flag("line")};
  Run run(opts.seconds(600));
  if (!opts.check()) {
    return 2;
  }
  if (!mode || path.has_value() == tcp.has_value() ||
      (path && path->size() >= sizeof(sockaddr_un{}.sun_path)) ||
      (script.mode == Mode::fill && script.bytes == 0)) {
    std::fprintf(stderr, "zc-load: console needs --mode stream|echo|idle|fill (fill with --bytes), "
                         "and one of --socket PATH (at most 107 bytes) and --listen HOST:PORT\n");
    return 2;
  }
  raiseFileLimit();
  if (tcp) {
    return serveOn<asio::ip::tcp::acceptor>(run, *tcp, script);
  }
  removeStaleSocket(*path);
  const int status = serveOn<asio::local::stream_protocol::acceptor>(
      run, asio::local::stream_protocol::endpoint(*path), script);
  removeStaleSocket(*path);
  return status;
}

}  // namespace zc::bench
