#include "internal/session/framebuffer/framebuffer_console.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <rfb/rfbclient.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "internal/dial/dial.h"
#include "internal/net/task.h"
#include "internal/net/tcp.h"
#include "internal/session/framebuffer/rfb.h"
#include "internal/session/service.h"
#include "tests/support/fake_dial.h"
#include "tests/support/io_fixture.h"
#include "tests/support/lone_service.h"
#include "tests/support/loop.h"
#include "tests/support/registry.h"
#include "tests/support/serving_broker.h"

namespace zc::session {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using net::ConnectionPtr;
using test::FakeConsoles;

const std::string kVersion(kProtocolVersion);
const std::string kGrant = "/var/run/zelkovar-oci/fb";
const std::string kSilentGrant = "/var/run/zelkovar-oci/silent";

std::string bigEndian32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// The ServerInit of a 1024x768 true-colour screen named `name`.
std::string serverInit(const std::string& name) {
  const std::string pixelFormat("\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\x00\x00\x00",
                                16);
  return std::string("\x04\x00\x03\x00", 4) + pixelFormat +
         bigEndian32(static_cast<std::uint32_t>(name.size())) + name;
}

// Everything a framebuffer server sends in its handshake, as one canned reply.
std::string rfbServer(const std::string& types, const std::string& result,
                      const std::string& init) {
  return kVersion + types + result + init;
}

const std::string kOnlyNone("\x01\x01", 2);
const std::string kOk(4, '\0');
const std::string kDesk = serverInit("zelkova desk");
// What a viewer gets from a complete handshake: version, the one security type, OK, ServerInit.
const std::string kViewerGets = kVersion + kOnlyNone + kOk + kDesk;
// What the broker sends a framebuffer server in a complete handshake: version, None, shared.
const std::string kServerGets = kVersion + "\x01\x01";

using Replies = std::map<std::string, std::string>;

// Each dial opens an in-memory console that has already sent the reply set for its grant (none
// for a grant without one).
asio::awaitable<Result<ConnectionPtr>> scriptedDial(std::shared_ptr<FakeConsoles> consoles,
                                                    std::shared_ptr<Replies> replies,
                                                    std::string grant) {
  auto dialed = co_await test::fakeDial(consoles, grant);
  const auto reply = (*replies)[grant];
  if (dialed && !reply.empty()) {
    co_await consoles->consoles.back()->write(asio::buffer(reply));
  }
  co_return dialed;
}

class FramebufferTest : public test::IoFixture {
 protected:
  FramebufferTest()
      : consoles_(std::make_shared<FakeConsoles>()), replies_(std::make_shared<Replies>()),
        service_(test::loneService(
            io_.get_executor(),
            [consoles = consoles_, replies = replies_](net::StopContextPtr, std::string grant) {
              return scriptedDial(consoles, replies, std::move(grant));
            })),
        ctx_(std::make_shared<net::StopContext>(io_.get_executor())) {
    (*replies_)[kGrant] = rfbServer(kOnlyNone, kOk, kDesk);
  }

  asio::awaitable<std::error_code> joinAs(ConnectionPtr site, std::string name,
                                          std::string grant = kGrant) {
    const Admission admission{"s1", ConsoleKind::frame, std::move(name), std::move(grant)};
    co_return co_await service_->join(ctx_, admission, ++joined_, std::move(site));
  }

  // Joins a fresh admin site; gives the site's end and the join's result. The broker's end is
  // left to the broker alone.
  std::pair<ConnectionPtr, std::error_code> join(std::string name = "desk",
                                                 std::string grant = kGrant) {
    auto [site, ours] = connectionPair();
    std::error_code ec;
    run([&, ours = std::move(ours)]() mutable -> asio::awaitable<void> {
      ec = co_await joinAs(std::move(ours), name, grant);
    });
    return {site, ec};
  }

  // Joins a console of its own, named after the dial it takes, whose server answers `reply`.
  std::tuple<std::string, ConnectionPtr, std::error_code> joinNewServer(const std::string& reply) {
    const auto name = "console" + std::to_string(consoles_->dials);
    const auto grant = kGrant + std::to_string(consoles_->dials);
    (*replies_)[grant] = reply;
    auto [site, ec] = join(name, grant);
    return {name, site, ec};
  }

  // Speaks as a viewer on a joined site: sends `bytes`, ends its sending side, and gives all the
  // broker sent until it let go of the connection, and how the stream ended.
  std::pair<std::string, std::error_code> converse(const ConnectionPtr& site,
                                                   const std::string& bytes) {
    std::pair<std::string, std::error_code> got;
    run([&]() -> asio::awaitable<void> {
      co_await site->write(asio::buffer(bytes));
      std::error_code ignored;
      std::static_pointer_cast<net::UnixConnection>(site)->stream().shutdown(
          asio::socket_base::shutdown_send, ignored);
      got = co_await test::readToEnd(*site);
    });
    return got;
  }

  // Everything the broker wrote to a console it has closed, and how the stream ended.
  std::pair<std::string, std::error_code> consoleToEnd(std::size_t i) {
    std::pair<std::string, std::error_code> got;
    run([&]() -> asio::awaitable<void> {
      got = co_await test::readToEnd(*consoles_->consoles[i]);
    });
    return got;
  }

  std::string consoleBytes(std::size_t i, std::size_t n) {
    std::string got;
    run([&]() -> asio::awaitable<void> {
      got = co_await test::readExactly(*consoles_->consoles[i], n);
    });
    return got;
  }

  std::vector<std::uint64_t> viewerNumbers(const std::string& key) {
    return test::viewerNumbers(*service_, key);
  }

  std::shared_ptr<FramebufferConsole> registered(const std::string& key) {
    return test::consoleAt<FramebufferConsole>(*service_, key);
  }

  static std::string key(const std::string& name = "desk") {
    return resourceKey(ConsoleKind::frame, "s1", name);
  }

  std::shared_ptr<FakeConsoles> consoles_;
  std::shared_ptr<Replies> replies_;
  std::shared_ptr<Service> service_;
  net::StopContextPtr ctx_;
  std::uint64_t joined_ = 0;
};

TEST_F(FramebufferTest, ServerHandshakeStoresTheServerInitExactly) {
  struct Case {
    std::string what;
    std::string reply;
    std::string stored;
  };
  const std::string longestName(256, 'n');
  const std::vector<Case> cases = {
      {"None alone", rfbServer(kOnlyNone, kOk, kDesk), kDesk},
      {"None after VNC authentication", rfbServer("\x02\x02\x01", kOk, kDesk), kDesk},
      {"empty desktop name", rfbServer(kOnlyNone, kOk, serverInit("")), serverInit("")},
      {"desktop name of 256 bytes", rfbServer(kOnlyNone, kOk, serverInit(longestName)),
       serverInit(longestName)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [name, site, ec] = joinNewServer(c.reply);
    ASSERT_FALSE(ec);
    EXPECT_EQ(consoleBytes(consoles_->consoles.size() - 1, kServerGets.size()), kServerGets);
    ASSERT_NE(registered(key(name)), nullptr);
    // The ServerInit stored is the one each viewer gets.
    EXPECT_EQ(converse(site, kVersion + "\x01\x01").first, kVersion + kOnlyNone + kOk + c.stored);
  }
}

TEST_F(FramebufferTest, ServerHandshakeFailureClosesTheConsoleAndRegistersNothing) {
  struct Case {
    std::string what;
    std::string reply;
    RfbError rule;
    Errc told;               // the sentence of the step that rule belongs to
    std::string serverGets;  // what the broker wrote to the server before it gave up
  };
  const std::vector<Case> cases = {
      {"version 3.7", "RFB 003.007\n" + kOnlyNone + kOk + kDesk, RfbError::server_version,
       Errc::framebuffer_no_rfb, ""},
      {"VNC authentication alone", rfbServer("\x01\x02", kOk, kDesk), RfbError::no_security_none,
       Errc::framebuffer_no_open_security, kVersion},
      {"no security types, with a reason",
       kVersion + std::string(1, '\0') + bigEndian32(4) + "busy", RfbError::no_security_types,
       Errc::framebuffer_refused, kVersion},
      {"33 security types", kVersion + "\x21" + std::string(33, '\x01') + kOk + kDesk,
       RfbError::too_many_security_types, Errc::framebuffer_refused, kVersion},
      {"SecurityResult failed", rfbServer(kOnlyNone, bigEndian32(1), kDesk),
       RfbError::security_failed, Errc::framebuffer_rejected, kVersion + "\x01"},
      {"desktop name of 257 bytes", rfbServer(kOnlyNone, kOk, serverInit(std::string(257, 'n'))),
       RfbError::desktop_name_too_long, Errc::framebuffer_no_screen, kServerGets},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [name, site, ec] = joinNewServer(c.reply);
    EXPECT_EQ(ec, c.rule) << ec.message();
    EXPECT_EQ(ec, sentence(c.told));
    EXPECT_EQ(registered(key(name)), nullptr);
    auto [written, end] = consoleToEnd(consoles_->consoles.size() - 1);
    EXPECT_EQ(written, c.serverGets);
    EXPECT_TRUE(end) << "the console connection is closed";
  }
}

TEST_F(FramebufferTest, ViewerHandshakeAnswersOnlyWhatItAccepts) {
  const std::string updateRequest("\x03\x00\x00\x00\x00\x00\x04\x00\x03\x00", 10);
  const std::string keyEvent("\x04\x01\x00\x00\x00\x00\x00\x61", 8);
  struct Case {
    std::string what;
    std::string viewerSends;
    std::string viewerGets;
  };
  const std::vector<Case> cases = {
      {"complete, then requests and input", kVersion + "\x01\x01" + updateRequest + keyEvent,
       kViewerGets},
      {"shared flag 0", kVersion + "\x01" + std::string(1, '\0'), kViewerGets},
      {"version 3.3", "RFB 003.003\n\x01\x01", kVersion},
      {"VNC authentication chosen", kVersion + "\x02\x01" + updateRequest, kVersion + kOnlyNone},
      {"gone before ClientInit", kVersion + "\x01", kVersion + kOnlyNone + kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [site, ec] = join();
    ASSERT_FALSE(ec);
    // The broker answers, then drains the viewer until it ends, detaches it and lets go of its
    // connection: the stream ends right after the answer.
    auto [got, end] = converse(site, c.viewerSends);
    EXPECT_EQ(got, c.viewerGets);
    EXPECT_EQ(end, asio::error::eof);
    EXPECT_TRUE(viewerNumbers(key()).empty());
  }
  // Every viewer came to the one console, which outlived each of them.
  EXPECT_EQ(consoles_->dials, 1);
  ASSERT_NE(registered(key()), nullptr);
  EXPECT_FALSE(registered(key())->closed());
}

// The viewer's security step alone, which the console's reader runs and does not report on.
using ViewerSecurityTest = test::IoFixture;

TEST_F(ViewerSecurityTest, NamesTheRuleThatRefused) {
  struct Case {
    std::string what;
    std::string viewerSends;
    std::error_code want;
    Errc told;  // the sentence of a refusal
  };
  const std::vector<Case> cases = {
      {"None chosen", kVersion + "\x01", {}, {}},
      {"version 3.3", "RFB 003.003\n\x01", RfbError::viewer_version, Errc::viewer_no_rfb},
      {"VNC authentication chosen", kVersion + "\x02", RfbError::viewer_security_type,
       Errc::viewer_no_open_security},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [viewer, ours] = connectionPair();
    std::error_code ec;
    run([&, viewer = viewer, ours = ours]() -> asio::awaitable<void> {
      EXPECT_FALSE((co_await viewer->write(asio::buffer(c.viewerSends))).ec);
      ec = co_await viewerSecurity(*ours);
    });
    EXPECT_EQ(ec, c.want) << ec.message();
    if (c.want) {
      EXPECT_EQ(ec, sentence(c.told));
    }
  }
}

TEST_F(FramebufferTest, ViewersShareOneOpeningAndTheStoredServerInit) {
  // Two admin sites at once: the second waits for the opening of the first and shares it.
  auto [siteA, oursA] = connectionPair();
  auto [siteB, oursB] = connectionPair();
  std::tuple<std::error_code, std::error_code> joined;
  run([&, a = std::move(oursA), b = std::move(oursB)]() mutable -> asio::awaitable<void> {
    joined = co_await (joinAs(std::move(a), "desk") && joinAs(std::move(b), "desk"));
  });
  EXPECT_FALSE(std::get<0>(joined));
  EXPECT_FALSE(std::get<1>(joined));
  EXPECT_EQ(consoles_->dials, 1);
  EXPECT_EQ(viewerNumbers(key()), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(converse(siteA, kVersion + "\x01\x01").first, kViewerGets);
  EXPECT_EQ(converse(siteB, kVersion + "\x01\x01").first, kViewerGets);

  // With every viewer gone the console stays open and serves the next one as it is.
  auto [siteC, ec] = join();
  ASSERT_FALSE(ec);
  EXPECT_EQ(converse(siteC, kVersion + "\x01\x01").first, kViewerGets);
  EXPECT_EQ(consoles_->dials, 1);
  EXPECT_EQ(consoleBytes(0, kServerGets.size()), kServerGets) << "one client handshake";
}

TEST_F(FramebufferTest, ServerThatEndsIsDialedAgainAndItsViewersStay) {
  const auto joinedA = join();
  ASSERT_FALSE(joinedA.second);
  const ConnectionPtr siteA = joinedA.first;
  std::string seen;
  run([&]() -> asio::awaitable<void> {
    co_await siteA->write(asio::buffer(kVersion + "\x01\x01"));
    seen = co_await test::readExactly(*siteA, kViewerGets.size());
  });
  ASSERT_EQ(seen, kViewerGets);
  const auto first = registered(key());
  ASSERT_NE(first, nullptr);

  // What the server sends unasked (a bell) is dropped; its end takes the console out.
  const auto server = consoles_->consoles[0];
  run([&]() -> asio::awaitable<void> { co_await server->write(asio::buffer("\x02", 1)); });
  test::settle(io_);
  EXPECT_EQ(registered(key()), first);
  server->close();
  run(test::yieldUntil([&] { return registered(key()) == nullptr; }), 5s);
  EXPECT_TRUE(first->closed());

  // The restarted server, at another resolution: the next viewer gets its ServerInit.
  const auto restarted = serverInit("zelkova desk, restarted");
  (*replies_)[kGrant] = rfbServer(kOnlyNone, kOk, restarted);
  auto [siteB, joined] = join();
  ASSERT_FALSE(joined);
  EXPECT_EQ(consoles_->dials, 2);
  EXPECT_EQ(converse(siteB, kVersion + "\x01\x01").first, kVersion + kOnlyNone + kOk + restarted);

  // The first viewer is still connected, and still drained.
  std::array<char, 16> none;
  EXPECT_EQ(siteA->tryRead(asio::buffer(none)).ec, asio::error::would_block);
  auto [rest, end] = converse(siteA, "\x03\x00\x00\x00\x00\x00\x04\x00\x03\x00");
  EXPECT_EQ(rest, "");
  EXPECT_EQ(end, asio::error::eof);
}

TEST_F(FramebufferTest, ViewerThatCannotBeReachedClosesAConsoleNobodyElseViews) {
  struct Case {
    std::string what;
    bool viewedBefore;  // a viewer came and went before
    bool otherViewer;   // a viewer is joined while the unreachable one joins
  };
  const std::vector<Case> cases = {
      {"first viewer", false, false},
      {"after the others left", true, false},
      {"beside another viewer", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dialsBefore = consoles_->consoles.size();
    ConnectionPtr other;
    if (c.viewedBefore || c.otherViewer) {
      auto [site, ec] = join();
      ASSERT_FALSE(ec);
      other = site;
    }
    if (c.viewedBefore) {
      converse(other, "");
    }
    auto [gone, ours] = connectionPair();
    gone->close();
    std::error_code ec;
    run([&, ours = std::move(ours)]() mutable -> asio::awaitable<void> {
      ec = co_await joinAs(std::move(ours), "desk");
    });
    // The join fails with its write's own error: the viewer has gone.
    EXPECT_EQ(ec, asio::error::broken_pipe);
    if (c.otherViewer) {
      ASSERT_NE(registered(key()), nullptr);
      EXPECT_EQ(viewerNumbers(key()).size(), 1u);
      EXPECT_FALSE(registered(key())->closed());
      converse(other, "");
      continue;
    }
    EXPECT_EQ(registered(key()), nullptr);
    auto [written, end] = consoleToEnd(dialsBefore);
    EXPECT_EQ(written, kServerGets);
    EXPECT_EQ(end, asio::error::eof);
  }
  // Each closed console was dialed anew by the next join.
  EXPECT_EQ(consoles_->dials, 3);
}

TEST_F(FramebufferTest, StopCutsAHandshakeShortWhileOtherConsolesOpen) {
  std::error_code silent, other;
  bool silentPendingAfterOther = false;
  auto [siteA, oursA] = connectionPair();
  auto [siteB, oursB] = connectionPair();
  // Well inside the handshake's own bound: only the stop can end the silent opening this soon.
  run(
      [&, a = std::move(oursA), b = std::move(oursB)]() mutable -> asio::awaitable<void> {
        auto openOther = [&]() -> asio::awaitable<void> {
          other = co_await joinAs(std::move(b), "other");
          silentPendingAfterOther = consoles_->dials == 2 && !silent;
          ctx_->end();
        };
        auto openSilent = [&]() -> asio::awaitable<void> {
          silent = co_await joinAs(std::move(a), "quiet", kSilentGrant);
        };
        co_await (openSilent() && openOther());
      },
      5s);
  EXPECT_FALSE(other);
  EXPECT_TRUE(silentPendingAfterOther);
  EXPECT_EQ(silent, asio::error::operation_aborted);
  EXPECT_EQ(registered(key("quiet")), nullptr);
  const auto quiet = std::find(consoles_->grants.begin(), consoles_->grants.end(), kSilentGrant);
  ASSERT_NE(quiet, consoles_->grants.end());
  EXPECT_TRUE(consoleToEnd(static_cast<std::size_t>(quiet - consoles_->grants.begin())).second)
      << "the silent console's connection is closed";
}

// Takes as long as the handshake's bound, kHandshakeTimeout.
TEST_F(FramebufferTest, SlowSilentServerFailsTheJoinAtTheHandshakeBound) {
  std::error_code ec;
  auto [site, ours] = connectionPair();
  run(
      [&, ours = std::move(ours)]() mutable -> asio::awaitable<void> {
        ec = co_await joinAs(std::move(ours), "desk", kSilentGrant);
      },
      kHandshakeTimeout + 10s);
  EXPECT_EQ(ec, net::IoErrc::timeout);
  EXPECT_EQ(registered(key()), nullptr);
  auto [written, end] = consoleToEnd(0);
  EXPECT_EQ(written, "");
  EXPECT_TRUE(end) << "the silent console's connection is closed";
  // Nothing was left behind: the next join of the key opens the console afresh.
  auto [next, joined] = join();
  EXPECT_FALSE(joined);
  EXPECT_EQ(consoles_->dials, 2);
}

// A real framebuffer server: Xvnc on a display number it picks itself, serving RFB on a Unix
// socket inside a console socket directory and on no TCP port.
class Xvnc {
 public:
  Xvnc(std::filesystem::path dir, const std::string& desktop) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
      failure_ = "no pipe";
      return;
    }
    const auto log = (dir_ / "xvnc.log").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {"Xvnc",   "-displayfd", "3",       "-rfbunixpath",
                                     socket(), "-rfbport",   "-1",      "-SecurityTypes",
                                     "None",   "-geometry",  "640x480", "-desktop",
                                     desktop,  "-nolisten",  "tcp"};
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, "Xvnc", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    if (spawned != 0) {
      pid_ = -1;
      close(ready[0]);
      failure_ = "cannot start Xvnc";
      return;
    }
    // Once it takes connections Xvnc writes its display number and a line feed, in two writes
    // (it dies if the pipe is gone in between); dying, it writes nothing.
    pollfd readable{ready[0], POLLIN, 0};
    char c = 0;
    while (c != '\n' && poll(&readable, 1, 20'000) == 1 && read(ready[0], &c, 1) == 1) {
    }
    close(ready[0]);
    if (c != '\n') {
      std::ostringstream out;
      out << "Xvnc did not start:\n" << std::ifstream(log).rdbuf();
      failure_ = out.str();
    }
  }
  Xvnc(const Xvnc&) = delete;
  Xvnc& operator=(const Xvnc&) = delete;
  ~Xvnc() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const std::string& failure() const { return failure_; }
  std::string socket() const { return (dir_ / "xvnc.sock").string(); }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string failure_;
};

struct Screen {
  bool initialised = false;
  int width = 0;
  int height = 0;
  std::string name;
};

// An admin site whose RFB is libvncclient's: the admission line, then the client's handshake.
Screen vncViewer(std::uint16_t port, const std::string& admission) {
  Screen seen;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in broker{};
  broker.sin_family = AF_INET;
  broker.sin_port = htons(port);
  broker.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&broker), sizeof broker) != 0 ||
      send(fd, admission.data(), admission.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(admission.size())) {
    if (fd >= 0) {
      close(fd);
    }
    return seen;
  }
  // Non-blocking, so that the client's read timeout bounds a broker that never answers.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  rfbClient* client = rfbGetClient(8, 3, 4);
  client->sock = fd;
  client->readTimeout = 10;
  seen.initialised = InitialiseRFBConnection(client);
  if (seen.initialised) {
    seen.width = client->si.framebufferWidth;
    seen.height = client->si.framebufferHeight;
    seen.name = client->desktopName ? client->desktopName : "";
  }
  rfbClientCleanup(client);  // closes the socket
  return seen;
}

TEST(XvncTest, LibvncclientViewersSeeTheRealServerThroughOneDial) {
  Xvnc server("/var/run/zelkovar-oci/framebuffer-test-" + std::to_string(getpid()),
              "zelkovar test desk");
  ASSERT_EQ(server.failure(), "");
  auto dials = std::make_shared<std::atomic<int>>(0);
  test::ServingBroker serving(2, [dials](net::StopContextPtr ctx, std::string grant) {
    ++*dials;
    return dial::dialGrant(std::move(ctx), std::move(grant));
  });
  // The broker runs on loops of its own, so the blocking client can run here.
  const std::string admission = "frame s1 desk " + server.socket() + "\n";
  std::vector<Screen> seen;
  for (int i = 0; i < 2; ++i) {
    seen.push_back(vncViewer(serving.port(), admission));
  }

  ASSERT_EQ(seen.size(), 2u);
  for (const auto& screen : seen) {
    EXPECT_TRUE(screen.initialised);
    EXPECT_EQ(screen.width, 640);
    EXPECT_EQ(screen.height, 480);
    EXPECT_EQ(screen.name, "zelkovar test desk");
  }
  EXPECT_EQ(*dials, 1) << "the second viewer joins the open console";
}

}  // namespace
}  // namespace zc::session
