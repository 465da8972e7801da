/*
 * Turns a command line into checked settings, bounds the event loop in time, and moves and
 * verifies the byte pattern over a viewer's socket. Option lookups never stop at a bad value: they
 * record a problem and return a placeholder, so a command reads all its options first and uses
 * them only once check() returns true. The coroutines report failures as error codes, and a wrong
 * byte travels the same way as a socket error. The reading side compares against one shared table,
 * indexed by stream position.
 */
#include "bench/load_support.h"

#include <sys/resource.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "internal/net/stream_connection.h"

namespace zc::bench {

namespace {

using net::use_nothrow;

// The pattern laid out once, long enough that any offset has kIoBytes after it.
const std::array<std::byte, kPatternPeriod + kIoBytes>& patternTable() {
  static const auto table = [] {
    std::array<std::byte, kPatternPeriod + kIoBytes> t{};
    for (std::size_t i = 0; i < t.size(); ++i) {
      t[i] = static_cast<std::byte>(i % kPatternPeriod);
    }
    return t;
  }();
  return table;
}

// Accepts digits only, to the very end of the text: "12x" leaves ptr short of end, a sign or
// leading space fails at once, and a value beyond 64 bits sets ec.
std::optional<std::uint64_t> parseNumber(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end || text.empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

const std::byte* patternAt(std::uint64_t pos) {
  // Position 65536 maps to table offset 25 (65536 - 261 * 251), and the table still holds kIoBytes
  // from there.
  return patternTable().data() + pos % kPatternPeriod;
}

Options::Options(std::span<char* const> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!arg.starts_with("--") || arg.size() == 2) {
      problem("unexpected argument " + std::string(arg));
      continue;
    }
    const auto name = arg.substr(2);
    if (name == "raw" || name == "line") {
      flags_.emplace(name);
    } else if (i + 1 < args.size()) {
      // The next argument is taken as the value whatever it looks like, even one starting with
      // "--". A repeated option keeps its last value.
      values_.insert_or_assign(std::string(name), args[++i]);
    } else {
      problem("--" + std::string(name) + " needs a value");
    }
  }
}

std::string Options::text(std::string_view name) {
  auto value = maybeText(name);
  if (!value) {
    problem("--" + std::string(name) + " is required");
    return {};
  }
  return *value;
}

std::optional<std::string> Options::maybeText(std::string_view name) {
  // Marked as used even when absent, because check() calls an option unknown if no lookup ever
  // asked for it.
  used_.emplace(name);
  auto it = values_.find(name);
  if (it == values_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::uint64_t Options::number(std::string_view name, std::optional<std::uint64_t> fallback) {
  auto value = maybeText(name);
  if (!value) {
    if (!fallback) {
      problem("--" + std::string(name) + " is required");
    }
    return fallback.value_or(0);
  }
  auto parsed = parseNumber(*value);
  if (!parsed) {
    problem("--" + std::string(name) + " needs a whole number, not " + *value);
    // Zero stands in for a malformed value as well as for a missing required one; the fallback
    // covers only an absent option.
    return 0;
  }
  return *parsed;
}

std::chrono::seconds Options::seconds(std::uint64_t fallback) {
  const auto limit = number("seconds", fallback);
  if (limit == 0 || limit > 3600) {
    problem("--seconds must be 1 to 3600");
  }
  return std::chrono::seconds(limit);
}

bool Options::flag(std::string_view name) {
  used_.emplace(name);
  return flags_.contains(name);
}

std::string Options::admission() {
  const bool raw = flag("raw");
  auto line = maybeText("admit");
  // Equal means both were given or neither was.
  if (raw == line.has_value()) {
    problem("give exactly one of --admit LINE and --raw");
    return {};
  }
  if (raw) {
    return {};
  }
  if (line->empty() || line->find('\n') != std::string::npos) {
    problem("--admit takes one non-empty line");
    return {};
  }
  return *line + '\n';
}

asio::ip::tcp::endpoint Options::loopback(std::string_view name) {
  const auto address = text(name);
  const auto colon = address.rfind(':');
  std::error_code ec;
  const auto host = asio::ip::make_address(address.substr(0, colon), ec);
  // A missing colon or an unreadable port becomes 0, which the test below rejects. The port stays
  // 64 bits wide until it has passed, so 65616 is refused instead of wrapping to 80.
  const auto port =
      colon == std::string::npos ? 0 : parseNumber(address.substr(colon + 1)).value_or(0);
  if (ec || !host.is_loopback() || port == 0 || port > 65535) {
    problem("--" + std::string(name) + " needs a loopback HOST:PORT, not " + address);
    return {};
  }
  return {host, static_cast<asio::ip::port_type>(port)};
}

Endpoint Options::broker(std::string_view name) {
  const auto address = maybeText(name);
  // An absent option goes this way too, so that loopback() reports it as required.
  if (!address || !address->starts_with('/')) {
    return Endpoint(loopback(name));
  }
  if (address->size() >= sizeof(sockaddr_un{}.sun_path)) {
    problem("--" + std::string(name) + " needs a socket path of at most 107 bytes");
    return {};
  }
  return Endpoint(asio::local::stream_protocol::endpoint(*address));
}

// Must follow every lookup, since an option not yet asked for counts as unknown here.
bool Options::check() {
  for (const auto& [name, value] : values_) {
    if (!used_.contains(name)) {
      problem("unknown option --" + name);
    }
  }
  for (const auto& name : flags_) {
    if (!used_.contains(name)) {
      problem("unknown option --" + name);
    }
  }
  for (const auto& p : problems_) {
    std::fprintf(stderr, "zc-load: %s\n", p.c_str());
  }
  return problems_.empty();
}

void Options::problem(std::string what) {
  problems_.push_back(std::move(what));
}

Run::Run(std::chrono::seconds limit) : limit_(limit) {}

void Run::finish() {
  finished_ = true;
  io_.stop();
}

Run::End Run::run() {
  // This pending wait also keeps the loop supplied with work, so run_for() does not return early
  // when all other tasks have ended; idle viewers are held this way.
  signals_.async_wait([this](std::error_code ec, int) {
    if (!ec) {
      interrupted_ = true;
      io_.stop();
    }
  });
  io_.run_for(limit_);
  // Tested first, so work that finished counts as finished even if a signal came as well.
  if (finished_) {
    return End::finished;
  }
  return interrupted_ ? End::interrupted : End::timedOut;
}

asio::awaitable<std::error_code> openViewer(Socket& socket, const Endpoint& to,
                                            std::string_view admission) {
  auto [ec] = co_await socket.async_connect(to, use_nothrow);
  if (ec || admission.empty()) {
    co_return ec;
  }
  // Writes the whole line or fails. The caller's text must stay alive until then, as only a view
  // of it is held.
  auto [wec, n] = co_await asio::async_write(socket, asio::buffer(admission), use_nothrow);
  co_return wec;
}

bool overTcp(const Endpoint& to) {
  return to.protocol().family() != AF_UNIX;
}

asio::awaitable<std::error_code> expectMarker(Socket& socket) {
  std::byte first{};
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&first, 1), use_nothrow);
  if (ec) {
    co_return ec;
  }
  co_return first == kMarker ? std::error_code{} : corrupted();
}

asio::awaitable<void> pace(Clock::time_point start, std::uint64_t done, std::uint64_t rate) {
  if (rate == 0) {
    co_return;
  }
  // Due times count from the start, not from the last wait, so delays do not add up: 500000 bytes
  // at 1000000 per second are due 0.5 s after start.
  const auto due =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                  static_cast<double>(done) / static_cast<double>(rate)));
  if (due > Clock::now()) {
    asio::steady_timer wait(co_await asio::this_coro::executor, due);
    co_await wait.async_wait(use_nothrow);
  }
}

asio::awaitable<std::error_code> readPattern(Socket& socket, std::uint64_t bytes,
                                             std::uint64_t& pos, std::uint64_t rate) {
  std::unique_ptr<std::byte[]> buf(new std::byte[kIoBytes]);
  const auto start = Clock::now();
  // `pos` may start above zero; only bytes read by this call count towards the pace.
  const std::uint64_t from = pos;
  // A paced reader takes at most a fiftieth of a second's worth at a time.
  const std::uint64_t most =
      rate == 0 ? kIoBytes : std::clamp<std::uint64_t>(rate / 50, 1, kIoBytes);
  // The lower clamp matters: a rate of 10 gives 10 / 50 = 0, and a read of zero bytes would never
  // advance `pos`. A rate of 1000000 gives reads of up to 20000 bytes.
  while (bytes == 0 || pos < bytes) {
    co_await pace(start, pos - from, rate);
    const auto want = bytes == 0 ? most : std::min<std::uint64_t>(most, bytes - pos);
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf.get(), want), use_nothrow);
    // Bytes that arrive together with an error are checked and counted before the error is
    // returned. On a mismatch `pos` stays at the start of the bad block.
    if (std::memcmp(buf.get(), patternAt(pos), n) != 0) {
      co_return corrupted();
    }
    pos += n;
    if (ec) {
      co_return ec;
    }
  }
  co_return std::error_code{};
}

std::error_code corrupted() {
  return std::make_error_code(std::errc::illegal_byte_sequence);
}

// Each viewer's socket takes a descriptor. A failure here is ignored and the run goes on under the
// old limit.
void raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double>& samples, double share) {
  if (samples.empty()) {
    return 0;
  }
  std::sort(samples.begin(), samples.end());
  // Nearest rank, counted from 1: with 10 samples, a share of 0.5 gives rank 5, index 4, and 0.99
  // rounds 9.9 up to rank 10, the largest. A share of 0 gives rank 0, which the clamp lifts to the
  // smallest sample.
  const auto rank =
      static_cast<std::size_t>(std::ceil(share * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

}  // namespace zc::bench
