/*
 * Runs agent dials end to end over the loopback interface. One test uses a bare TCP listener that
 * takes the request and never answers; the others use a Node.js server started once for the suite,
 * whose ports are read from its standard output. Grants built from those ports are dialled
 * directly, through a whole broker, or through a session service's join. The child process,
 * certificate directory and port list are static and shared by the suite. If the set-up fails, the
 * port list stays short and each test of that suite stops at its first assertion.
 */
#include "internal/dial/dial.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "internal/net/task.h"
#include "internal/net/tcp.h"
#include "internal/session/service.h"
#include "tests/support/fake_dial.h"
#include "tests/support/forwarding_connection.h"
#include "tests/support/io_fixture.h"
#include "tests/support/lone_service.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/serving_broker.h"
#include "tests/support/websocket_agent.h"

namespace zc::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using dial::dialGrant;
using test::kToken;
using test::readRequest;

class HandshakeTest : public test::IoFixture {};

TEST_F(HandshakeTest, AHandshakeThatDoesNotFinishFailsTheDialAndHangsUp) {
  // The silent agent waits out the handshake's 10 seconds: the one slow case.
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "the stop context ends" : "the agent stays silent");
    // Port 0 lets the kernel pick a free one. The listener exists before the grant is built, since
    // the grant needs the port.
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    const auto grant = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) +
                       "/console/" + kToken;
    auto ctx = std::make_shared<net::StopContext>(io_.get_executor());
    // Starts as a success with a null connection, so the error expected below has to come from the
    // dial.
    Result<net::ConnectionPtr> got = net::ConnectionPtr{};
    std::string request;
    std::error_code agentEnd;
    // The limit of 20 seconds leaves room for the handshake's own 10; a shorter one would end the
    // silent case too early.
    run(
        [&]() -> asio::awaitable<void> {
          const auto ex = co_await asio::this_coro::executor;
          // Set to a time that does not come, this timer serves as a signal: the agent's task
          // cancels it when it has seen the connection end.
          asio::steady_timer agentDone(ex, asio::steady_timer::time_point::max());
          // The agent runs as a task of its own because the dial below is suspended until the
          // handshake ends, and the connection has to be accepted meanwhile.
          net::spawnTask(ex, [&]() -> asio::awaitable<void> {
            auto [ec, socket] = co_await acceptor.async_accept(net::use_nothrow);
            auto agent = net::makeConnection(std::move(socket));
            // Reading the whole request first puts the stop in the middle of the handshake: the
            // client has spoken and is waiting for the reply.
            request = co_await readRequest(*agent);
            if (stop) {
              ctx->end();
            }
            agentEnd = (co_await test::readToEnd(*agent)).second;
            agentDone.cancel();
          });
          got = co_await dialGrant(ctx, grant);
          // The agent's task writes to locals of this test, so the run must not end before that
          // task is done with them.
          co_await agentDone.async_wait(net::use_nothrow);
        },
        20s);
    EXPECT_EQ(got.error(), make_error_code(Errc::console_not_open));
    EXPECT_TRUE(request.starts_with("GET /console/" + kToken + " HTTP/1.1\r\n")) << request;
    // End of file, and not a reset, shows that the dialler closed its side in an orderly way.
    EXPECT_EQ(agentEnd, asio::error::eof) << "the broker hung up";
  }
}

// A throwaway CA, and three server certificates: one from it for localhost and 127.0.0.1, one
// from it for another host, one self-signed for localhost.
bool makeCertificates(const std::string& dir) {
  const std::string req = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                          " -days 2";
  // Without -CA the certificate is signed by its own new key. The self-signed one therefore uses
  // this command as it stands, with the same names as the good one, and differs from it only in
  // who signed.
  const std::string leaf = req + " -addext basicConstraints=CA:FALSE";
  const std::string fromCa = leaf + " -CA ca.pem -CAkey ca.key";
  const std::string script =
      "cd '" + dir + "' && " + req + " -subj /CN=zc-test-ca -keyout ca.key -out ca.pem && " +
      fromCa +
      " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
      " -keyout good.key -out good.pem && " +
      fromCa +
      " -subj /CN=elsewhere.test -addext subjectAltName=DNS:elsewhere.test"
      " -keyout elsewhere.key -out elsewhere.pem && " +
      leaf +
      " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
      " -keyout self.key -out self.pem";
  // The steps are joined by "&&", so status 0 means that each one succeeded.
  return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

// The pointers lead into the strings of `texts`, which must outlive them and stay unchanged:
// adding an element could move the strings. The closing null ends the list, as posix_spawnp
// requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) {
    out.push_back(text.data());
  }
  out.push_back(nullptr);
  return out;
}

// The agent's one line of ports, read within a bound.
std::string readPortLine(int fd) {
  std::string line;
  const auto until = std::chrono::steady_clock::now() + 20s;
  // The deadline is looked at between polls of at most one second, so the wait can overrun 20
  // seconds by about that much.
  while (!line.ends_with('\n') && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    char buf[256];
    if (poll(&p, 1, 1000) < 0) {
      break;
    }
    // The poll timed out with nothing to read; go round again until the deadline.
    if (p.revents == 0) {
      continue;
    }
    const auto n = read(fd, buf, sizeof buf);
    // Zero means that the agent closed its output, for instance by exiting early. What has arrived
    // so far is returned, and the port count then shows the failure.
    if (n <= 0) {
      break;
    }
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line;
}

// The suite's agent: a Node.js WebSocket server (the ws package) that serves terminal consoles
// over http and, with each certificate above, over https. Trust in the CA comes from
// SSL_CERT_FILE, set before the first TLS dial.
class NodeAgentTest : public test::IoFixture {
 protected:
  // The values index ports_, so they must follow the order in which the agent prints its ports:
  // http first, then one for each certificate pair in the order of its arguments. kPorts is the
  // number expected.
  enum Port { kHttp, kGood, kElsewhere, kSelfSigned, kPorts };

  static void SetUpTestSuite() {
    std::string dir = (fs::temp_directory_path() / "zc-agent-test-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
      // A failure returns without an assertion here; it comes to light when the tests compare the
      // number of ports.
      return;
    }
    dir_ = dir;
    if (!makeCertificates(dir_)) {
      return;
    }
    // Set before the environment is copied for the child, so the agent inherits it as well.
    setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
    int in[2];
    int out[2];
    // Close-on-exec keeps the child from inheriting the original pipe ends; the copies made by
    // dup2 lose the flag and survive as its standard input and output. If the child held the
    // writing end of its own input, closing input_ would not give it an end of file.
    if (pipe2(in, O_CLOEXEC) != 0) {
      return;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> args = {"node", ZC_AGENT_SCRIPT};
    for (const char* name : {"good", "elsewhere", "self"}) {
      args.push_back(dir_ + "/" + name + ".pem");
      args.push_back(dir_ + "/" + name + ".key");
    }
    std::vector<std::string> env = {"NODE_PATH=" ZC_NODE_MODULES};
    for (char** e = environ; *e != nullptr; ++e) {
      // An inherited NODE_PATH is left out, so that the one placed first is the only entry of that
      // name.
      if (!std::string_view(*e).starts_with("NODE_PATH=")) {
        env.emplace_back(*e);
      }
    }
    // Taken after both lists are complete, because a later push_back could invalidate the
    // pointers.
    auto argv = pointers(args);
    auto envp = pointers(env);
    if (posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), envp.data()) != 0) {
      // The spawn may have left anything in pid_. With -1 the tear-down neither signals nor waits
      // for a process.
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // As long as this process held the writing end, the read of the port line could not see the
    // end of file of an agent that died.
    close(out[1]);
    // The agent exits when this end closes, even if the test process dies.
    input_ = in[1];
    std::istringstream line(pid_ > 0 ? readPortLine(out[0]) : "");
    close(out[0]);
    for (unsigned port = 0; line >> port;) {
      ports_.push_back(static_cast<std::uint16_t>(port));
    }
  }

  static void TearDownTestSuite() {
    if (input_ >= 0) {
      // Closing the pipe already asks the agent to exit, and the signal covers one that does not
      // react. waitpid then reaps it before its certificate directory is removed.
      close(input_);
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      fs::remove_all(dir_);
    }
    // Back to the initial values, so that a repeated run of the suite in one process starts clean
    // and does not append to old ports.
    dir_.clear();
    pid_ = -1;
    input_ = -1;
    ports_.clear();
  }

  static std::string grant(const std::string& scheme, const std::string& host, Port port) {
    // at() throws for a port that was not reported, instead of building a grant from memory
    // outside the list.
    return scheme + "://" + host + ":" + std::to_string(ports_.at(port)) + "/console/" + kToken;
  }

  net::ConnectionPtr dialBroker(std::uint16_t port) {
    asio::ip::tcp::socket s(io_);
    s.connect({asio::ip::address_v4::loopback(), port});
    return net::makeConnection(std::move(s));
  }

  static inline std::string dir_;
  static inline pid_t pid_ = -1;
  static inline int input_ = -1;
  static inline std::vector<std::uint16_t> ports_;
};

TEST_F(NodeAgentTest, ATerminalBehindAnAgentIsSharedAmongAdminSites) {
  ASSERT_EQ(ports_.size(), std::size_t{kPorts}) << "the agent did not start";
  // Two loops: the second agent console opens while the first is open, so it lands on the
  // other loop.
  test::ServingBroker serving(2, dialGrant);
  const auto port = serving.port();
  // Holds the connections of both rounds until the end. Were the first pair dropped, its console
  // could close before the second opens, and the placement check below would prove nothing.
  std::vector<net::ConnectionPtr> sites;

  const std::vector<std::string> grants = {grant("http", "127.0.0.1", kHttp),
                                           grant("https", "localhost", kGood)};
  // The agent greets, then reports the broker's answer to its ping.
  const std::string greeting = "console " + kToken + "\r\npong are you there\r\n$ ";
  for (std::size_t i = 0; i < grants.size(); ++i) {
    SCOPED_TRACE(grants[i]);
    const auto admission = "terminal scope agent" + std::to_string(i) + " " + grants[i] + "\n";
    auto a = dialBroker(port);
    auto b = dialBroker(port);
    std::string aGreeting, bScrollback, aEcho, bEcho, aEcho2, bEcho2;
    run(
        [&]() -> asio::awaitable<void> {
          co_await a->write(asio::buffer(admission));
          // The first site has the whole greeting before the second one joins, so what the second
          // reads was replayed from the scrollback and not received live.
          aGreeting = co_await test::readExactly(*a, greeting.size());
          co_await b->write(asio::buffer(admission));
          bScrollback = co_await test::readExactly(*b, greeting.size());
          co_await a->write(asio::buffer(std::string("echo hi\r")));
          // "echo hi" and the carriage return make 8 bytes. Both sites must see them although only
          // one typed, and the next exchange repeats this from the other side.
          aEcho = co_await test::readExactly(*a, 8);
          bEcho = co_await test::readExactly(*b, 8);
          co_await b->write(asio::buffer(std::string("ls\r")));
          aEcho2 = co_await test::readExactly(*a, 3);
          bEcho2 = co_await test::readExactly(*b, 3);
        },
        30s);
    EXPECT_EQ(aGreeting, greeting);
    EXPECT_EQ(bScrollback, greeting);
    EXPECT_EQ(aEcho, "echo hi\r");
    EXPECT_EQ(bEcho, "echo hi\r");
    EXPECT_EQ(aEcho2, "ls\r");
    EXPECT_EQ(bEcho2, "ls\r");
    sites.insert(sites.end(), {a, b});
  }
  EXPECT_NE(serving.broker().table().placed(
                session::resourceKey(session::ConsoleKind::terminal, "scope", "agent0")),
            serving.broker().table().placed(
                session::resourceKey(session::ConsoleKind::terminal, "scope", "agent1")));
  EXPECT_EQ(serving.stop(), std::optional(false));
}

TEST_F(NodeAgentTest, AnAgentThatFailsTlsVerificationFailsTheJoinAndLeavesNothingOpen) {
  ASSERT_EQ(ports_.size(), std::size_t{kPorts}) << "the agent did not start";
  // The first TLS dial (here to an address the certificate names) sets up what stays for the
  // life of the process; count descriptors after it.
  Result<net::ConnectionPtr> warm = Errc::console_not_open;
  run([&]() -> asio::awaitable<void> {
    warm = co_await dialGrant(std::make_shared<net::StopContext>(io_.get_executor()),
                              grant("https", "127.0.0.1", kGood));
  });
  ASSERT_TRUE(warm.ok());
  // Closed and released before the count, so that the descriptor of this connection is not part of
  // the baseline.
  warm.value()->close();
  warm = Errc::console_not_open;
  const auto before = test::openDescriptors();

  auto ctx = std::make_shared<net::StopContext>(io_.get_executor());
  auto service = test::loneService(io_.get_executor(), dialGrant);
  // Each case breaks one thing. The first certificate comes from the trusted CA but names another
  // host; the second names localhost but is signed by itself; the third port answers in plain
  // http, so no handshake can complete.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a certificate for another host", grant("https", "localhost", kElsewhere)},
      {"a certificate from no trusted root", grant("https", "localhost", kSelfSigned)},
      {"an agent that speaks no TLS", grant("https", "localhost", kHttp)},
  };
  for (const auto& [name, target] : cases) {
    SCOPED_TRACE(name);
    auto [site, ours] = connectionPair();
    std::error_code ec;
    run([&, ours = ours, target = target]() -> asio::awaitable<void> {
      const session::Admission admission{"scope", session::ConsoleKind::terminal, "agent", target};
      ec = co_await service->join(ctx, admission, 1, ours);
    });
    EXPECT_EQ(ec, make_error_code(Errc::console_not_open));
    // The failed join must leave no entry behind. The three cases use the same key, so a leftover
    // would also be found by the next join.
    EXPECT_EQ(
        service->registered(session::resourceKey(session::ConsoleKind::terminal, "scope", "agent")),
        nullptr);
    // Both ends of the pair are closed in each round, which leaves the final count to show only
    // what the dial or the service kept open.
    site->close();
    ours->close();
  }
  EXPECT_EQ(test::openDescriptors(), before);
}

}  // namespace
}  // namespace zc::e2e
