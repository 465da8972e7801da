// The broker as the command builds it (the service on a TCP listener, dialing grants for real)
// against console peers that reset the connection in the middle of an opening step, or say
// nothing. A failed opening leaves no descriptor and no registry entry behind, and the next join
// dials again.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "internal/dial/dial.h"
#include "internal/net/stream_connection.h"
#include "internal/net/task.h"
#include "internal/net/tcp.h"
#include "internal/session/service.h"
#include "tests/support/fake_dial.h"
#include "tests/support/io_fixture.h"
#include "tests/support/loop.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/running_loops.h"
#include "tests/support/serving_broker.h"

namespace zc::session {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

const std::string kToken = "Reset_token-0123456789";

// What a peer does with each connection before it resets it: sends `greeting`, reads until
// what came holds `until` (until anything came, when empty), then sends `partial`.
struct Script {
  std::string greeting;
  std::string until;
  std::string partial;
};

template <class Protocol>
asio::awaitable<void> resetEach(std::shared_ptr<asio::basic_socket_acceptor<Protocol>> acceptor,
                                Script script, std::shared_ptr<int> resets) {
  for (;;) {
    auto [ec, s] = co_await acceptor->async_accept(net::use_nothrow);
    if (ec) {
      co_return;
    }
    co_await asio::async_write(s, asio::buffer(script.greeting), net::use_nothrow);
    std::string got;
    char buf[4096];
    while (got.empty() || got.find(script.until) == std::string::npos) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), net::use_nothrow);
      got.append(buf, n);
      if (rec) {
        break;
      }
    }
    co_await asio::async_write(s, asio::buffer(script.partial), net::use_nothrow);
    std::error_code ignored;
    // A TCP peer resets; a Unix socket has no reset and simply ends.
    s.set_option(asio::socket_base::linger(true, 0), ignored);
    s.close(ignored);
    ++*resets;
  }
}

// Keeps the dials that connect while it is held from returning until it is released: an
// opening that hangs for as long as the test wants, whatever the broker's own bounds. The dials
// run on the broker's loops, the test on its own thread.
class DialHold {
 public:
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    for (const auto& waiting : waiting_) {
      if (auto timer = waiting.lock()) {
        asio::post(timer->get_executor(), [timer] { timer->cancel(); });
      }
    }
    waiting_.clear();
  }
  // Completes once released; at once while not held.
  asio::awaitable<void> released() {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mu_);
      if (!held_) {
        co_return;
      }
      // Weak: a timer must not outlive the loop it waits on.
      waiting_.push_back(timer);
    }
    co_await timer->async_wait(net::use_nothrow);
  }

 private:
  std::mutex mu_;
  bool held_ = false;
  std::vector<std::weak_ptr<asio::steady_timer>> waiting_;
};

// The real dial, counted, and held once connected while `hold` is.
asio::awaitable<Result<net::ConnectionPtr>> heldDial(std::shared_ptr<std::atomic<int>> dials,
                                                     std::shared_ptr<DialHold> hold,
                                                     net::StopContextPtr ctx, std::string grant) {
  ++*dials;
  auto dialed = co_await dial::dialGrant(std::move(ctx), std::move(grant));
  co_await hold->released();
  co_return dialed;
}

class OpeningResetTest : public test::IoFixture {
 protected:
  OpeningResetTest()
      : dials_(std::make_shared<std::atomic<int>>(0)), resets_(std::make_shared<int>(0)),
        hold_(std::make_shared<DialHold>()),
        serving_(2,
                 [dials = dials_, hold = hold_](net::StopContextPtr ctx, std::string grant) {
                   return heldDial(dials, hold, std::move(ctx), std::move(grant));
                 }),
        port_(serving_.port()) {}
  ~OpeningResetTest() override {
    if (!dir_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(dir_, ignored);
    }
  }

  // A TCP peer on loopback; gives its port.
  std::uint16_t tcpPeer(const Script& script) {
    auto acceptor =
        std::make_shared<tcp::acceptor>(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    net::spawnTask(io_.get_executor(), resetEach(acceptor, script, resets_));
    return acceptor->local_endpoint().port();
  }

  // A path inside a console socket directory of the test's own.
  std::string consolePath(const std::string& name) {
    if (dir_.empty()) {
      std::string dir = "/var/run/zelkovar-oci/reset-test-XXXXXX";
      std::filesystem::create_directories("/var/run/zelkovar-oci");
      if (mkdtemp(dir.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return "";
      }
      dir_ = dir;
    }
    return dir_ + "/" + name;
  }

  // A Unix-socket peer inside a console socket directory; gives its path.
  std::string unixPeer(const Script& script) {
    const auto path = consolePath("fb.sock");
    auto acceptor = std::make_shared<unix_socket::acceptor>(io_, unix_socket::endpoint(path));
    net::spawnTask(io_.get_executor(), resetEach(acceptor, script, resets_));
    return path;
  }

  // A Unix-socket peer that accepts and never answers, keeping what it accepted in `accepted`;
  // gives its path, `name` in the test's directory.
  std::string silentPeer(const std::string& name,
                         std::shared_ptr<std::vector<unix_socket::socket>> accepted) {
    const auto path = consolePath(name);
    auto acceptor = std::make_shared<unix_socket::acceptor>(io_, unix_socket::endpoint(path));
    net::spawnTask(
        io_.get_executor(),
        [](std::shared_ptr<unix_socket::acceptor> a,
           std::shared_ptr<std::vector<unix_socket::socket>> into) -> asio::awaitable<void> {
          for (;;) {
            auto [ec, s] = co_await a->async_accept(net::use_nothrow);
            if (ec) {
              co_return;
            }
            into->push_back(std::move(s));
          }
        }(acceptor, std::move(accepted)));
    return path;
  }

  // Connects as the admin site, sends `line`, and gives what came back until the broker closed.
  std::pair<std::string, std::error_code> admit(const std::string& line) {
    std::pair<std::string, std::error_code> got;
    run(
        [&]() -> asio::awaitable<void> {
          tcp::socket s(io_);
          auto [ec] =
              co_await s.async_connect({asio::ip::address_v4::loopback(), port_}, net::use_nothrow);
          EXPECT_FALSE(ec);
          auto site = net::makeConnection(std::move(s));
          co_await site->write(asio::buffer(line));
          got = co_await test::readToEnd(*site);
          site->close();
        },
        20s);
    return got;
  }

  std::shared_ptr<std::atomic<int>> dials_;
  std::shared_ptr<int> resets_;
  std::shared_ptr<DialHold> hold_;
  test::ServingBroker serving_;
  std::uint16_t port_;
  std::string dir_;
};

TEST_F(OpeningResetTest, ResetInAnOpeningStepLeavesNothingAndTheNextJoinDialsAgain) {
  struct Case {
    std::string what;
    std::string kind;
    std::string scheme;  // of the agent; empty for a Unix-socket peer
    Script script;
  };
  const std::vector<Case> cases = {
      {"TLS handshake of the dial", "terminal", "https", {"", "", ""}},
      {"WebSocket upgrade",
       "jail",
       "http",
       {"", "\r\n\r\n", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"}},
      {"RFB handshake", "frame", "", {"RFB 003.008\n", "RFB 003.008\n", "\x01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *dials_ = 0;
    *resets_ = 0;
    const std::string grant =
        c.scheme.empty()
            ? unixPeer(c.script)
            : c.scheme + "://127.0.0.1:" + std::to_string(tcpPeer(c.script)) + "/console/" + kToken;
    const std::string line = c.kind + " s1 reset " + grant + "\n";
    // The first opening also sets up what lives for the process (the resolver's thread, the
    // TLS library); the second must leave the count where the first left it.
    std::vector<std::size_t> open;
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto [got, end] = admit(line);
      EXPECT_EQ(got, "");
      EXPECT_EQ(end, asio::error::eof) << "the broker closed the admin site";
      EXPECT_EQ(serving_.broker().table().placed(resourceKey(*parseKind(c.kind), "s1", "reset")),
                std::nullopt);
      open.push_back(test::openDescriptors());
    }
    EXPECT_EQ(open[1], open[0]);
    EXPECT_EQ(*dials_, 2);
    EXPECT_EQ(*resets_, 2);
  }
}

// The test holds the opening, so that it ends only once the test has seen what it waits for,
// and never at the broker's own time limit.
TEST_F(OpeningResetTest, JoinsAbandonedWhileTheirConsoleHangsInItsOpeningLeaveAtOnce) {
  struct Case {
    std::string what;
    std::string name;    // of the console
    std::string behind;  // what each admin site sends behind its admission line
  };
  // Bytes behind the line stay unread while the join waits, and keep its socket readable after
  // the admin site has gone.
  const std::vector<Case> cases = {
      {"nothing behind the admission line", "quiet", ""},
      {"keystrokes behind the admission line", "typed", "ls -l\r"},
  };
  constexpr int kSites = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    *dials_ = 0;
    auto accepted = std::make_shared<std::vector<unix_socket::socket>>();
    const auto line = "frame s1 " + c.name + " " + silentPeer(c.name + ".sock", accepted) + "\n";
    const auto key = resourceKey(ConsoleKind::frame, "s1", c.name);
    const auto sent = line + c.behind;
    const auto before = test::openDescriptors();
    hold_->hold();
    std::vector<tcp::socket> sites;
    run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kSites; ++i) {
        tcp::socket s(io_);
        auto [ec] =
            co_await s.async_connect({asio::ip::address_v4::loopback(), port_}, net::use_nothrow);
        EXPECT_FALSE(ec);
        co_await asio::async_write(s, asio::buffer(sent), net::use_nothrow);
        sites.push_back(std::move(s));
      }
      co_await test::yieldUntil([&] { return !accepted->empty(); });
    });
    // Every admin site is held by the broker, on both ends of the test's connections, and the
    // opening has dialed.
    EXPECT_TRUE(test::RunningLoops::waitFor(
        [&] { return test::openDescriptors() >= before + 2 * kSites + 2; }));
    // Every admin site gives up while the opening hangs. The broker lets go of each one but the
    // join that opens, which holds its own and the dialed connection until the opening ends.
    sites.clear();
    EXPECT_TRUE(test::RunningLoops::waitFor([&] { return test::openDescriptors() == before + 3; }))
        << test::openDescriptors() - before << " descriptors more than before the joins";
    // The server ends without a word: the opening fails, and nothing of it is left.
    accepted->front().close();
    hold_->release();
    EXPECT_TRUE(test::RunningLoops::waitFor([&] {
      return test::openDescriptors() == before && !serving_.broker().table().placed(key);
    }));
    EXPECT_EQ(*dials_, 1);
    EXPECT_EQ(accepted->size(), 1u);
  }
}

}  // namespace
}  // namespace zc::session
