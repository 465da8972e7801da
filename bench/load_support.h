// What every sub-command of the load tool shares: its options, the byte pattern consoles send,
// a bounded event loop, and opening a viewer connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/generic/stream_protocol.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/signal_set.hpp>

namespace zc::bench {

using Clock = std::chrono::steady_clock;
// A viewer's connection to the broker (or a relay), over TCP or a Unix-domain socket alike.
using Socket = asio::generic::stream_protocol::socket;
using Endpoint = asio::generic::stream_protocol::endpoint;

// Consoles send the bytes 0, 1, ..., 250, 0, 1, ... A prime period means that a lost or
// repeated block of any power-of-two size breaks the sequence.
inline constexpr std::size_t kPatternPeriod = 251;
// The largest read or write the tool makes.
inline constexpr std::size_t kIoBytes = 65536;
// A console's first byte when it has a go-ahead to wait for: never part of the pattern, and
// its arrival tells a viewer that it has joined.
inline constexpr std::byte kMarker{0xFF};

// At least kIoBytes bytes of the pattern, starting at stream offset `pos`.
const std::byte* patternAt(std::uint64_t pos);

// `--name value` pairs and the `--raw` flag. Every problem (a missing, malformed or unknown
// option) is collected, so that a bad command line is told whole.
class Options {
 public:
  explicit Options(std::span<char* const> args);

  std::string text(std::string_view name);
  std::optional<std::string> maybeText(std::string_view name);
  std::uint64_t number(std::string_view name, std::optional<std::uint64_t> fallback);
  std::chrono::seconds seconds(std::uint64_t fallback);
  bool flag(std::string_view name);
  // The admission line with its line feed, or an empty one for a raw relay.
  std::string admission();
  // A loopback TCP endpoint: the tool sends load nowhere else.
  asio::ip::tcp::endpoint loopback(std::string_view name);
  // The broker's address: a loopback HOST:PORT, or the absolute path of its Unix socket.
  Endpoint broker(std::string_view name);

  // Reports every problem on standard error; false when there was any.
  bool check();

 private:
  void problem(std::string what);

  std::map<std::string, std::string, std::less<>> values_;
  std::set<std::string, std::less<>> flags_;
  std::set<std::string, std::less<>> used_;
  std::vector<std::string> problems_;
};

// One bounded run of the event loop: it ends when the work calls finish(), at the time limit,
// or at SIGINT or SIGTERM, whichever comes first.
class Run {
 public:
  enum class End { finished, timedOut, interrupted };

  explicit Run(std::chrono::seconds limit);
  asio::io_context& io() { return io_; }
  void finish();
  End run();

 private:
  asio::io_context io_{1};
  asio::signal_set signals_{io_, SIGINT, SIGTERM};
  std::chrono::seconds limit_;
  bool finished_ = false;
  bool interrupted_ = false;
};

// Connects and, unless `admission` is empty, sends the admission line.
asio::awaitable<std::error_code> openViewer(Socket& socket, const Endpoint& to,
                                            std::string_view admission);
// Whether a connection to `to` is TCP, where socket options of TCP apply.
bool overTcp(const Endpoint& to);
// Reads one byte and checks that it is the marker.
asio::awaitable<std::error_code> expectMarker(Socket& socket);
// Reads until `pos` reaches `bytes` (for ever when `bytes` is 0), checking that every byte
// continues the pattern; `pos` counts as it goes, so a watcher sees partial progress. With a
// `rate` (bytes per second) it reads no faster than that, as a slow admin site would.
asio::awaitable<std::error_code> readPattern(Socket& socket, std::uint64_t bytes,
                                             std::uint64_t& pos, std::uint64_t rate = 0);
// Waits until `done` bytes are due at `rate` bytes per second since `start`.
asio::awaitable<void> pace(Clock::time_point start, std::uint64_t done, std::uint64_t rate);

// The error a broken pattern or a wrong byte is reported with.
std::error_code corrupted();

// Raises the soft limit of open files to the hard limit.
void raiseFileLimit();

double microseconds(Clock::duration d);
// The value below which `share` (0 to 1) of the samples lie; sorts them.
double percentile(std::vector<double>& samples, double share);

}  // namespace zc::bench
