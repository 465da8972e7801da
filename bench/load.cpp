// zc-load: drives the broker (or a plain relay) end to end over loopback, within a time bound.
#include <csignal>
#include <cstdio>
#include <span>
#include <string_view>

#include "bench/load_commands.h"

namespace {

// Takes the first argument as the command, passes everything after it to that command as options,
// and makes the returned number the exit status. The port command is answered right here, without
// a Run or a time bound; the others build their own inside the function called. A missing or
// unknown command prints the usage text to stderr and exits with 2, so stdout carries nothing but
// results.
constexpr std::string_view kUsage =
    "usage: zc-load COMMAND [--OPTION VALUE ...]   (every command stops by itself: --seconds)\n"
    "  (BROKER: a loopback HOST:PORT, or the absolute path of the broker's Unix socket)\n"
    "  console --socket PATH | --listen HOST:PORT  --mode stream|echo|idle|fill [--bytes N]\n"
    "          [--rate MB/s] [--line]   (stream paced; a line read before anything is sent)\n"
    "  viewers --connect BROKER --admit LINE | --raw  --bytes N (0: until stopped) [--count V]\n"
    "          [--rate MB/s]   (each viewer paced)\n"
    "          [--window W]   (once joined, the go-ahead waits for SIGUSR1; W seconds measured)\n"
    "  pacing  --connect BROKER --admit LINE --bytes N | --window S --viewers HABIT,HABIT,...\n"
    "          (HABIT: never | read[:rate=B/s][:every=B:pause=MS[:times=N]]; the first reads\n"
    "          N bytes, or for S seconds, the others up to where it ended)\n"
    "  chain   --connect BROKER --admit LINE --count V --every MS [--alone S] [--grace S]\n"
    "          (a fast viewer alone for S seconds, then V that never read, one every MS)\n"
    "  idle    --connect BROKER --admit LINE --count V   (holds until SIGTERM)\n"
    "  echo    --connect BROKER --admit LINE | --raw  [--rounds R]\n"
    "  join    --connect BROKER --admit LINE | --raw  [--rounds R] [--bytes N]\n"
    "  port    prints a loopback TCP port that is free now\n";

// Binds port 0 on loopback and tells which port the system chose.
int printFreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  std::error_code ec;
  // Port 0 asks the system to pick, so the real number exists only after the bind and has to be
  // read back from the socket.
  const asio::ip::tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
  acceptor.open(any.protocol(), ec);
  if (!ec) {
    acceptor.bind(any, ec);
  }
  // Skipped after a failed open or bind, so that the first error is kept; local_endpoint can
  // itself set ec, which is why ec is tested again below.
  const auto port = ec ? 0 : acceptor.local_endpoint(ec).port();
  if (ec) {
    std::fprintf(stderr, "zc-load: port: %s\n", ec.message().c_str());
    return 1;
  }
  // The acceptor never listens and closes on return, so the port is not reserved: another process
  // can take it before the caller does.
  std::printf("%u\n", static_cast<unsigned>(port));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that has gone must fail a write, not end the tool.
  std::signal(SIGPIPE, SIG_IGN);
  const std::span<char* const> args(argv, static_cast<std::size_t>(argc));
  if (args.size() < 2) {
    // fputs needs a terminating null, which data() has here because the view covers a whole string
    // literal.
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  const std::string_view command = args[1];
  // With only a command given, as in "zc-load port", the size is 2 and this span is empty.
  zc::bench::Options opts(args.subspan(2));
  if (command == "console") {
    return zc::bench::runConsole(opts);
  }
  if (command == "viewers") {
    return zc::bench::runViewers(opts);
  }
  if (command == "pacing") {
    return zc::bench::runPacing(opts);
  }
  if (command == "chain") {
    return zc::bench::runChain(opts);
  }
  if (command == "idle") {
    return zc::bench::runIdle(opts);
  }
  if (command == "echo") {
    return zc::bench::runEcho(opts);
  }
  if (command == "join") {
    return zc::bench::runJoin(opts);
  }
  // No option is read before check(), unlike in the other commands; if it returns false, control
  // falls through to the usage text and status 2.
  if (command == "port" && opts.check()) {
    return printFreePort();
  }
  std::fputs(kUsage.data(), stderr);
  return 2;
}
