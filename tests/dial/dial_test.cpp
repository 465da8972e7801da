#include "internal/dial/dial.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>

#include "tests/support/io_fixture.h"
#include "tests/support/open_descriptors.h"

namespace zc::dial {
namespace {

namespace fs = std::filesystem;

class DialTest : public test::IoFixture {
 protected:
  DialTest() : dir_(fs::path("/var/run/zelkovar-oci") / ("dial-test-" + std::to_string(getpid()))) {
    fs::create_directories(dir_);
  }
  ~DialTest() override { fs::remove_all(dir_); }

  Result<net::ConnectionPtr> dial(const std::string& grant) {
    Result<net::ConnectionPtr> got = Errc::console_not_open;
    run([&]() -> asio::awaitable<void> {
      got = co_await dialGrant(std::make_shared<net::StopContext>(io_.get_executor()), grant);
    });
    return got;
  }

  fs::path dir_;
};

TEST_F(DialTest, ConnectsToAListeningConsoleSocket) {
  const auto path = (dir_ / "c1.sock").string();
  asio::local::stream_protocol::acceptor listener(io_, path);
  auto got = dial(path);
  ASSERT_TRUE(got.ok());
  asio::local::stream_protocol::socket peer(io_);
  listener.accept(peer);
  run([&]() -> asio::awaitable<void> {
    co_await got.value()->write(asio::buffer(std::string("hi")));
  });
  char buf[2];
  asio::read(peer, asio::buffer(buf));
  EXPECT_EQ(std::string(buf, 2), "hi");
  // The kernel would cut this path at the zero byte and reach the listener above.
  EXPECT_FALSE(dial(path + std::string(1, '\0') + "x").ok());
}

TEST_F(DialTest, GrantsThatPassTheRulesButCannotBeOpenedFailAndLeaveNothingOpen) {
  std::ofstream(dir_ / "plain-file") << "not a socket";
  {
    // A socket file whose listener has gone.
    asio::local::stream_protocol::acceptor gone(io_, (dir_ / "stale.sock").string());
  }
  const std::vector<std::string> grants = {
      (dir_ / "missing.sock").string(),
      (dir_ / "plain-file").string(),
      (dir_ / "stale.sock").string(),
      (dir_ / std::string(120, 'x')).string(),  // longer than a socket address holds
      "/var/run/zelkovar-oci/../zelkovar-oci/c1",
      "https://127.0.0.1:0/console/abcdefghijklmnop",  // an agent port out of range: no dial
      "",
  };
  dial(grants.front());  // the event loop opens its own descriptors on first use
  const auto before = test::openDescriptors();
  for (const auto& grant : grants) {
    SCOPED_TRACE(grant);
    auto got = dial(grant);
    EXPECT_EQ(got.error(), make_error_code(Errc::console_not_open));
  }
  EXPECT_EQ(test::openDescriptors(), before);
}

}  // namespace
}  // namespace zc::dial
