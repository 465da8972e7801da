#include "internal/session/broker.h"

#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "internal/dial/dial.h"
#include "internal/net/task.h"
#include "internal/session/framebuffer/rfb.h"
#include "tests/support/fake_dial.h"
#include "tests/support/forwarding_connection.h"
#include "tests/support/io_fixture.h"
#include "tests/support/loop.h"
#include "tests/support/running_loops.h"
#include "tests/support/serving_broker.h"

namespace zc::session {
namespace {

using namespace std::chrono_literals;
using net::ConnectionPtr;
using unix_socket = asio::local::stream_protocol;

// How many console connections of one key are open, and whether two ever were at once.
struct KeyWatch {
  std::atomic<int> live{0};
  std::atomic<int> dials{0};
  std::atomic<int> overlaps{0};
};

// The broker's end of a console: its first close is counted.
class CountedConnection final : public test::ForwardingConnection {
 public:
  CountedConnection(ConnectionPtr inner, std::shared_ptr<KeyWatch> watch)
      : ForwardingConnection(std::move(inner)), watch_(std::move(watch)) {}
  std::error_code close() override {
    if (!closed_) {
      closed_ = true;
      --watch_->live;
    }
    return ForwardingConnection::close();
  }

 private:
  std::shared_ptr<KeyWatch> watch_;
  bool closed_ = false;
};

// Opens a console that ends on its own soon after, so that its key closes while joins go on.
asio::awaitable<Result<ConnectionPtr>> shortLivedConsole(std::shared_ptr<KeyWatch> watch) {
  ++watch->dials;
  if (watch->live.fetch_add(1) != 0) {
    ++watch->overlaps;
  }
  const auto ex = co_await asio::this_coro::executor;
  unix_socket::socket ours(ex), theirs(ex);
  asio::local::connect_pair(ours, theirs);
  net::spawnTask(ex, [](ConnectionPtr console) -> asio::awaitable<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    console->close();
  }(net::makeConnection(std::move(theirs))));
  co_return std::make_shared<CountedConnection>(net::makeConnection(std::move(ours)), watch);
}

TEST(BrokerLoopsTest, JoinsOfOneKeyFromEveryLoopWhileItsConsoleClosesNeverOpenTwoConsoles) {
  constexpr std::size_t kLoops = 3;
  constexpr int kJoinsPerLoop = 150;
  std::atomic<int> handedOver{0};
  test::RunningLoops running(kLoops);
  auto watch = std::make_shared<KeyWatch>();
  auto broker =
      std::make_shared<Broker>(running.loops(), [watch](net::StopContextPtr, std::string) {
        return shortLivedConsole(watch);
      });
  const Admission admission{"s", ConsoleKind::terminal, "shared", "/var/run/zelkovar-oci/c"};
  const auto key = resourceKey(admission.kind, admission.scope, admission.name);

  for (std::size_t loop = 0; loop < kLoops; ++loop) {
    for (int j = 0; j < kJoinsPerLoop; ++j) {
      net::spawnTask(running.loops().executor(loop),
                     [](std::shared_ptr<Broker> b, Admission a, int stay,
                        std::atomic<int>& done) -> asio::awaitable<void> {
                       const auto ex = co_await asio::this_coro::executor;
                       unix_socket::socket site(ex), ours(ex);
                       asio::local::connect_pair(site, ours);
                       co_await b->handOver(a, net::makeConnection(std::move(ours)));
                       // Admin sites leave after a moment or at once: the last one out closes the
                       // console.
                       for (int k = 0; k < stay; ++k) {
                         co_await asio::post(ex, asio::use_awaitable);
                       }
                       site.close();
                       ++done;
                     }(broker, admission, j % 4, handedOver));
    }
  }
  const int joins = static_cast<int>(kLoops) * kJoinsPerLoop;
  ASSERT_TRUE(test::RunningLoops::waitFor([&] { return handedOver == joins; }));
  // Every console closes, and then the key leaves the table.
  ASSERT_TRUE(test::RunningLoops::waitFor(
      [&] { return watch->live == 0 && !broker->table().placed(key); }));
  running.halt();
  EXPECT_EQ(watch->overlaps, 0) << "two console connections of one key were open at once";
  EXPECT_GE(watch->dials, 1);
}

// A framebuffer server's whole handshake reply for a screen named "desk".
std::string framebufferReply() {
  const std::string pixelFormat("\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\x00\x00\x00",
                                16);
  return std::string(kProtocolVersion) + std::string("\x01\x01", 2) + std::string(4, '\0') +
         std::string("\x04\x00\x03\x00", 4) + pixelFormat + std::string("\0\0\0\x04", 4) + "desk";
}

// A folder of the test's own in a console socket directory.
std::string makeConsoleDir() {
  std::filesystem::create_directories("/var/run/zelkovar-oci");
  std::string dir = "/var/run/zelkovar-oci/loops-test-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  return dir;
}

// The broker over three loops with the real dial, serving on a loopback port (parameter
// "tcp") or a Unix socket ("unix"); consoles are Unix sockets that the test's own loop serves.
class BrokerServeTest : public test::IoFixture, public ::testing::WithParamInterface<std::string> {
 protected:
  ~BrokerServeTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // A console at `name` in the test's folder; each accepted connection lands in `accepted`.
  std::string console(const std::string& name, std::vector<ConnectionPtr>& accepted) {
    const auto path = dir_ + "/" + name;
    auto acceptor = std::make_shared<unix_socket::acceptor>(io_, unix_socket::endpoint(path));
    net::spawnTask(io_.get_executor(),
                   [](std::shared_ptr<unix_socket::acceptor> a,
                      std::vector<ConnectionPtr>& into) -> asio::awaitable<void> {
                     for (;;) {
                       auto [ec, s] = co_await a->async_accept(net::use_nothrow);
                       if (ec) {
                         co_return;
                       }
                       into.push_back(net::makeConnection(std::move(s)));
                     }
                   }(acceptor, accepted));
    acceptors_.push_back(acceptor);
    return path;
  }

  const std::string dir_ = makeConsoleDir();
  std::vector<std::shared_ptr<unix_socket::acceptor>> acceptors_;
  test::ServingBroker serving_{3, dial::dialGrant,
                               GetParam() == "unix" ? dir_ + "/admin.sock" : ""};
};

INSTANTIATE_TEST_SUITE_P(Listeners, BrokerServeTest, ::testing::Values("tcp", "unix"));

TEST_P(BrokerServeTest, ConsolesSpreadOverTheLoopsAndEachCarriesItsViewersBytes) {
  std::vector<ConnectionPtr> one, two, frames;
  const auto onePath = console("one.sock", one);
  const auto twoPath = console("two.sock", two);
  const auto framePath = console("frame.sock", frames);
  const auto oneKey = resourceKey(ConsoleKind::terminal, "s", "one");
  const auto twoKey = resourceKey(ConsoleKind::jail, "s", "two");

  auto silent = serving_.connect(io_);
  auto a = serving_.connect(io_);
  auto b = serving_.connect(io_);
  auto f = serving_.connect(io_);
  std::string typedOne, typedTwo, outA, outB, screen;
  std::pair<std::string, std::error_code> silentEnd;
  run([&]() -> asio::awaitable<void> {
    // What an admin site sends right behind its line reaches the console, wherever it lives.
    co_await a->write(asio::buffer("terminal s one " + onePath + "\nbehind-one"));
    co_await test::yieldUntil([&] { return !one.empty(); });
    typedOne = co_await test::readExactly(*one[0], 10);
    co_await b->write(asio::buffer("jail s two " + twoPath + "\nbehind-two"));
    co_await test::yieldUntil([&] { return !two.empty(); });
    typedTwo = co_await test::readExactly(*two[0], 10);
    co_await f->write(asio::buffer("frame s desk " + framePath + "\n"));
    co_await test::yieldUntil([&] { return !frames.empty(); });
    co_await frames[0]->write(asio::buffer(framebufferReply()));
    co_await f->write(asio::buffer(std::string(kProtocolVersion) + "\x01\x01"));
    // Both terminal consoles write at once, each to its own viewer.
    co_await one[0]->write(asio::buffer(std::string("from one")));
    co_await two[0]->write(asio::buffer(std::string("from two")));
    outA = co_await test::readExactly(*a, 8);
    outB = co_await test::readExactly(*b, 8);
    screen = co_await test::readExactly(*f, framebufferReply().size());
    silentEnd = co_await test::readToEnd(*silent);
  });
  EXPECT_EQ(typedOne, "behind-one");
  EXPECT_EQ(typedTwo, "behind-two");
  EXPECT_EQ(outA, "from one");
  EXPECT_EQ(outB, "from two");
  EXPECT_EQ(screen, framebufferReply());
  EXPECT_EQ(silentEnd.first, "");
  EXPECT_TRUE(silentEnd.second) << "the broker closes a connection that names no console";
  // The second console found the first one's loop taken and went to another.
  const auto oneLoop = serving_.broker().table().placed(oneKey);
  const auto twoLoop = serving_.broker().table().placed(twoKey);
  ASSERT_TRUE(oneLoop && twoLoop);
  EXPECT_NE(*oneLoop, *twoLoop);

  // The stop ends serving without an error, and removes a Unix socket; joined viewers go on.
  EXPECT_EQ(serving_.stop(), std::optional(false));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/admin.sock"));
  std::string after;
  run([&]() -> asio::awaitable<void> {
    co_await two[0]->write(asio::buffer(std::string("after")));
    after = co_await test::readExactly(*b, 5);
  });
  EXPECT_EQ(after, "after");
}

// A listener whose tries at accepting fail, one after another, with the system errors given, as
// Asio reports them; once they are used up, a try waits until the listener is stopped and then
// fails.
class FailingListener final : public net::Listener {
 public:
  explicit FailingListener(std::vector<int> failures) : failures_(std::move(failures)) {}
  asio::awaitable<Result<ConnectionPtr>> acceptOnce() override {
    if (!closed_ && attempts_ < failures_.size()) {
      co_return std::error_code(failures_[attempts_++], asio::error::get_system_category());
    }
    if (!closed_) {
      asio::steady_timer wait(co_await asio::this_coro::executor,
                              asio::steady_timer::time_point::max());
      waiting_ = &wait;
      co_await wait.async_wait(net::use_nothrow);
      waiting_ = nullptr;
    }
    co_return asio::error::operation_aborted;
  }
  std::error_code stop() override {
    closed_ = true;
    if (waiting_ != nullptr) {
      waiting_->cancel();
    }
    return {};
  }
  std::size_t attempts() const { return attempts_; }

 private:
  std::vector<int> failures_;
  std::size_t attempts_ = 0;
  bool closed_ = false;
  asio::steady_timer* waiting_ = nullptr;
};

TEST(BrokerLoopsTest, ServeRestsAfterAFailureThatMayRecoverAndReturnsAnyOther) {
  test::RunningLoops running(2);
  auto consoles = std::make_shared<test::FakeConsoles>();
  auto broker = std::make_shared<Broker>(running.loops(), test::dialInto(consoles));
  struct Served {
    std::error_code ec;
    std::size_t attempts = 0;
    net::Clock::duration took{};       // from the start of serve
    net::Clock::duration afterStop{};  // from the stop, when the test stopped it
  };
  // Serves a FailingListener; with `stopAt`, ends the context once that many accepts failed.
  const auto serve = [&](std::vector<int> failures, std::size_t stopAt) {
    return running.on<Served>(0, [&]() -> asio::awaitable<Served> {
      const auto ex = co_await asio::this_coro::executor;
      auto ctx = std::make_shared<net::StopContext>(ex);
      auto listener = std::make_shared<FailingListener>(std::move(failures));
      auto stopped = net::Clock::time_point::max();
      if (stopAt > 0) {
        net::spawnTask(ex, [&]() -> asio::awaitable<void> {
          co_await test::yieldUntil([&] { return listener->attempts() == stopAt; });
          stopped = net::Clock::now();
          ctx->end();
        });
      }
      const auto start = net::Clock::now();
      Served out{co_await broker->serve(ctx, listener), listener->attempts()};
      out.took = net::Clock::now() - start;
      out.afterStop = net::Clock::now() - std::min(stopped, net::Clock::now());
      co_return out;
    });
  };

  // Short of descriptors or buffers, or a connection gone before it was taken: serving goes on.
  // Any other failure ends it with that failure.
  const std::vector<int> failures = {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EBADF};
  const auto fatal = serve(failures, 0);
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->ec, std::error_code(EBADF, asio::error::get_system_category()));
  EXPECT_EQ(fatal->attempts, failures.size());
  // Five rests, each twice as long as the one before: no loop that spins.
  EXPECT_GE(fatal->took, net::kAcceptRestFirst * 31);

  // Descriptors that never come free: the rests grow to the longest, and a stop in the middle
  // of one ends serving at once, without an error.
  constexpr std::size_t kRests = 9;
  static_assert(net::kAcceptRestFirst * (1 << (kRests - 1)) >= net::kAcceptRestLongest);
  const auto stopped = serve(std::vector<int>(kRests + 1, EMFILE), kRests);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->ec, std::error_code{});
  EXPECT_EQ(stopped->attempts, kRests);
  EXPECT_LT(stopped->afterStop, net::kAcceptRestLongest / 2);

  using Codes = std::vector<std::error_code>;
  const auto missing = running.on<Codes>(0, [&]() -> asio::awaitable<Codes> {
    auto ctx = std::make_shared<net::StopContext>(co_await asio::this_coro::executor);
    Codes out;
    out.push_back(co_await broker->serve(ctx, nullptr));
    out.push_back(co_await broker->serve(nullptr, std::make_shared<FailingListener>(failures)));
    co_return out;
  });
  ASSERT_TRUE(missing);
  const auto invalid = std::make_error_code(std::errc::invalid_argument);
  EXPECT_EQ(*missing, (Codes{invalid, invalid}));
}

TEST(BrokerLoopsTest, AdmitAfterTheStopClosesWithoutReading) {
  test::RunningLoops running(2);
  auto consoles = std::make_shared<test::FakeConsoles>();
  auto broker = std::make_shared<Broker>(running.loops(), test::dialInto(consoles));
  const auto end = running.on<std::error_code>(0, [&]() -> asio::awaitable<std::error_code> {
    const auto ex = co_await asio::this_coro::executor;
    auto ctx = std::make_shared<net::StopContext>(ex);
    ctx->end();
    unix_socket::socket a(ex), b(ex);
    asio::local::connect_pair(a, b);
    auto site = net::makeConnection(std::move(a));
    co_await site->write(asio::buffer(std::string("jail s n /var/run/zelkovar-oci/c\n")));
    co_await broker->admit(ctx, net::makeConnection(std::move(b)));
    co_return (co_await test::readToEnd(*site)).second;
  });
  running.halt();
  // Closing a socket with its line still unread resets the connection: nothing was read.
  EXPECT_EQ(end, asio::error::connection_reset);
  EXPECT_EQ(consoles->dials, 0);
}

}  // namespace
}  // namespace zc::session
