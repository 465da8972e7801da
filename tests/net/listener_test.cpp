#include "internal/net/listener.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "internal/net/unix.h"
#include "tests/support/io_fixture.h"

namespace zc::net {
namespace {

using unix_socket = asio::local::stream_protocol;

TEST(AcceptMayRecover, OnlyAShortageOrAConnectionGoneBeforeItWasTaken) {
  struct Case {
    int errnum;
    bool recovers;
  };
  const std::vector<Case> cases = {
      {EMFILE, true},       {ENFILE, true}, {ENOBUFS, true}, {ENOMEM, true},
      {ECONNABORTED, true}, {EBADF, false}, {EINVAL, false}, {ENOTSOCK, false},
      {EOPNOTSUPP, false},  {EPERM, false}, {EFAULT, false},
  };
  // Asio's own category is what a real acceptor reports.
  const std::vector<const std::error_category*> categories = {
      &asio::error::get_system_category(), &std::system_category(), &std::generic_category()};
  for (const auto& c : cases) {
    for (const auto* category : categories) {
      SCOPED_TRACE(std::string(category->name()) + " " + std::to_string(c.errnum));
      EXPECT_EQ(acceptMayRecover(std::error_code(c.errnum, *category)), c.recovers);
    }
  }
  // The same number in another category is another error.
  EXPECT_FALSE(acceptMayRecover(std::error_code(EMFILE, brokerCategory())));
  EXPECT_FALSE(acceptMayRecover(asio::error::operation_aborted));
}

class UnixListenerTest : public test::IoFixture {
 protected:
  UnixListenerTest() {
    dir_ = std::filesystem::temp_directory_path() / "zc-listen-XXXXXX";
    if (mkdtemp(dir_.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
  }
  ~UnixListenerTest() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Whether a client connects to the socket at `path`.
  bool answers(const std::string& path) {
    unix_socket::socket s(io_);
    std::error_code ec;
    s.connect(unix_socket::endpoint(path), ec);
    return !ec;
  }

  std::string dir_;
};

TEST_F(UnixListenerTest, ListensForItsUserAndGroupAndRemovesItsSocketWhenClosed) {
  const auto path = dir_ + "/admin.sock";
  auto listener = listenUnix(io_.get_executor(), path);
  ASSERT_TRUE(listener) << listener.error().message();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  Result<ConnectionPtr> accepted = make_error_code(asio::error::not_connected);
  unix_socket::socket site(io_);
  site.connect(unix_socket::endpoint(path));
  run([&]() -> asio::awaitable<void> { accepted = co_await listener.value()->accept(); });
  EXPECT_TRUE(accepted);

  listener.value()->close();
  EXPECT_FALSE(std::filesystem::exists(path));
  listener.value()->close();
}

TEST_F(UnixListenerTest, ASocketThatAnswersOrAnotherFileIsKeptAndAStaleSocketReplaced) {
  enum class There { nothing, live, stale, file, directory };
  struct Case {
    std::string what;
    There there;
    bool listens;
  };
  const std::vector<Case> cases = {
      {"nothing", There::nothing, true},
      {"a socket another process answers on", There::live, false},
      {"a socket nothing answers on", There::stale, true},
      {"a regular file", There::file, false},
      {"a directory", There::directory, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir_ + "/" + std::to_string(static_cast<int>(c.there)) + ".sock";
    unix_socket::acceptor other(io_);
    switch (c.there) {
    case There::nothing:
      break;
    case There::live:
    case There::stale:
      other = unix_socket::acceptor(io_, unix_socket::endpoint(path));
      if (c.there == There::stale) {
        other.close();
      }
      break;
    case There::file:
      std::ofstream(path) << "keep";
      break;
    case There::directory:
      std::filesystem::create_directory(path);
      break;
    }
    auto listener = listenUnix(io_.get_executor(), path);
    EXPECT_EQ(listener.ok(), c.listens) << listener.error().message();
    if (listener) {
      EXPECT_TRUE(answers(path));
      listener.value()->close();
    }
    switch (c.there) {
    case There::live:
      EXPECT_TRUE(answers(path)) << "the other process still answers";
      break;
    case There::file: {
      std::string kept;
      std::ifstream(path) >> kept;
      EXPECT_EQ(kept, "keep");
      break;
    }
    case There::directory:
      EXPECT_TRUE(std::filesystem::is_directory(path));
      break;
    case There::nothing:
    case There::stale:
      EXPECT_FALSE(std::filesystem::exists(path));
      break;
    }
  }
}

TEST_F(UnixListenerTest, ClosingLeavesAFileThatHasTakenTheSocketsPlace) {
  const auto path = dir_ + "/admin.sock";
  auto listener = listenUnix(io_.get_executor(), path);
  ASSERT_TRUE(listener);
  // Removed while it ran, and another broker listens there now.
  std::filesystem::remove(path);
  unix_socket::acceptor other(io_, unix_socket::endpoint(path));
  listener.value()->close();
  EXPECT_TRUE(answers(path));
}

TEST_F(UnixListenerTest, RefusesAPathThatIsNotAbsoluteOrDoesNotFit) {
  for (const std::string& path :
       {std::string("admin.sock"), std::string("./admin.sock"), std::string(""),
        dir_ + "/" + std::string(200, 'a'), dir_ + std::string("/a\0b", 4)}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(listenUnix(io_.get_executor(), path).error(),
              std::make_error_code(std::errc::invalid_argument));
  }
}

}  // namespace
}  // namespace zc::net
