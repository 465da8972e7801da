/*
 * Starts real listeners on Unix sockets and on TCP loopback, and checks who may hold an address,
 * what stays on disk and how a listener is passed on. The Unix tests each work in a temporary
 * folder, where a lock file beside the socket settles who owns the path: a second start is refused
 * while the lock is held, and closing removes both files. Releasing a listener gives up its
 * descriptors and leaves the files in place; adoption builds a new listener from those descriptors
 * once the address matches.
 */
#include "internal/net/listener.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/local/stream_protocol.hpp>
#include <gtest/gtest.h>

#include "internal/net/tcp.h"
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
  // Every number is tried in all three categories, 11 times 3 checks, because the answer must not
  // depend on which of them reported the error.
  for (const auto& c : cases) {
    for (const auto* category : categories) {
      SCOPED_TRACE(std::string(category->name()) + " " + std::to_string(c.errnum));
      EXPECT_EQ(acceptMayRecover(std::error_code(c.errnum, *category)), c.recovers);
    }
  }
  // The same number in another category is another error.
  EXPECT_FALSE(acceptMayRecover(std::error_code(EMFILE, brokerCategory())));
  // Asio reports this to an accept that was cancelled, so counting it as recoverable would keep an
  // accept loop going after its listener was closed.
  EXPECT_FALSE(acceptMayRecover(asio::error::operation_aborted));
}

class UnixListenerTest : public test::IoFixture {
 protected:
  UnixListenerTest() {
    dir_ = std::filesystem::temp_directory_path() / "zc-listen-XXXXXX";
    // mkdtemp writes the real name over the six X in place, so dir_ holds the finished path
    // afterwards. It creates the folder with mode 0700, which passes the folder check in
    // listenUnix. ASSERT macros return from the function and cannot be used in a constructor,
    // hence ADD_FAILURE.
    if (mkdtemp(dir_.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
  }
  ~UnixListenerTest() override {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Whether a client connects to the socket at `path`.
  bool answers(const std::string& path) {
    // Connecting needs a listening socket with room in its queue, not a running accept, so this
    // probe works without turning the loop. The probe's socket closes on return.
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
  // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be exactly
  // 0660.
  EXPECT_EQ(st.st_mode & 07777, 0660u);

  // Starts as an error, so the check below passes only if the accept ran and delivered a
  // connection.
  Result<ConnectionPtr> accepted = make_error_code(asio::error::not_connected);
  unix_socket::socket site(io_);
  // This blocking connect returns before anyone accepts, because the system queues the connection;
  // the accept that follows then finds it waiting.
  site.connect(unix_socket::endpoint(path));
  run([&]() -> asio::awaitable<void> { accepted = co_await listener.value()->accept(); });
  EXPECT_TRUE(accepted);

  listener.value()->close();
  EXPECT_FALSE(std::filesystem::exists(path));
  // Closing twice must do no harm, although the socket file is already gone.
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
    // The enum value gives every case its own path, from 0.sock for nothing to 4.sock for the
    // directory, so what one case leaves behind cannot disturb the next.
    const auto path = dir_ + "/" + std::to_string(static_cast<int>(c.there)) + ".sock";
    unix_socket::acceptor other(io_);
    switch (c.there) {
    case There::nothing:
      break;
    case There::live:
    case There::stale:
      // Binding creates the socket file and closing the acceptor does not remove it. A stale
      // socket is therefore made by closing at once, while a live one stays open until the end of
      // this pass of the loop.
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
    // After a refusal, whatever stood at the path must be unharmed; after a successful start and
    // close, the path must be free again.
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
  // The new socket has the same name but is another file, so a close that went by the name alone
  // would delete it.
  unix_socket::acceptor other(io_, unix_socket::endpoint(path));
  listener.value()->close();
  EXPECT_TRUE(answers(path));
}

TEST_F(UnixListenerTest, TheLockBesideTheSocketSaysWhoseItIsUntilItsHoldersClose) {
  const auto path = dir_ + "/admin.sock";
  auto first = listenUnix(io_.get_executor(), path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(std::filesystem::is_regular_file(path + ".lock"));
  // Another start on the path: refused while the lock is held, and nothing of the first touched.
  auto second = listenUnix(io_.get_executor(), path);
  // The first listener is still open in this same process, so the lock must also keep out a second
  // start from within one process.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::make_error_code(std::errc::address_in_use));
  EXPECT_TRUE(answers(path));
  first.value()->close();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
  // A stale socket with a free lock (a broker killed outright) is replaced.
  { unix_socket::acceptor stale(io_, unix_socket::endpoint(path)); }
  // This lock file exists but nobody holds a lock on it. The held lock decides, not the file's
  // presence; otherwise a killed broker would block its path for good.
  std::ofstream(path + ".lock") << "";
  auto third = listenUnix(io_.get_executor(), path);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_TRUE(answers(path));
}

TEST_F(UnixListenerTest, OfTwoStartsAtOnceOnAStalePathOneListensAndKeepsItsSocket) {
  const auto path = dir_ + "/admin.sock";
  // The outcome depends on how the two threads interleave, so the race is repeated, each time from
  // a fresh stale socket.
  for (int trial = 0; trial < 50; ++trial) {
    SCOPED_TRACE(trial);
    { unix_socket::acceptor stale(io_, unix_socket::endpoint(path)); }
    Result<std::shared_ptr<UnixListener>> a = std::make_error_code(std::errc::invalid_argument);
    Result<std::shared_ptr<UnixListener>> b = a;
    // Each result is written by one thread and read after the join, so the results themselves need
    // no lock.
    std::thread other([&] { b = listenUnix(io_.get_executor(), path); });
    a = listenUnix(io_.get_executor(), path);
    other.join();
    // Unequal outcomes rule out both failures at once: two listeners on one path, and two starts
    // that refuse each other.
    ASSERT_NE(a.ok(), b.ok()) << "exactly one listens";
    auto& winner = a ? a.value() : b.value();
    EXPECT_TRUE(answers(path));
    // The loser removed nothing of the winner's.
    EXPECT_TRUE(std::filesystem::exists(path + ".lock"));
    // The path must be free before the next trial, whose stale acceptor binds it again and would
    // throw if the file were still there.
    winner->close();
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

TEST_F(UnixListenerTest, RefusesAFolderOthersMayWriteAndALinkAtTheSocketOrItsLock) {
  const auto target = dir_ + "/target";
  std::ofstream(target) << "keep";
  ::chmod(target.c_str(), 0600);
  struct Case {
    std::string what;
    std::string path;
    // Zero means that the folder is not created.
    mode_t folderMode;
    std::string link;  // made a symbolic link to the target
  };
  const std::vector<Case> cases = {
      {"a folder anyone may write", dir_ + "/open/admin.sock", 01777, ""},
      {"a folder its group may write", dir_ + "/group/admin.sock", 0770, ""},
      {"a missing folder", dir_ + "/missing/admin.sock", 0, ""},
      {"a link at the socket's path", dir_ + "/a/admin.sock", 0750, dir_ + "/a/admin.sock"},
      {"a link at the lock's path", dir_ + "/b/admin.sock", 0750, dir_ + "/b/admin.sock.lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = std::filesystem::path(c.path).parent_path();
    // The mode is set after creation because the umask would cut bits from it: under 022 a folder
    // asked for with 0770 would come out as 0750 and no longer test group write.
    if (c.folderMode != 0) {
      std::filesystem::create_directory(folder);
      ::chmod(folder.c_str(), c.folderMode);
    }
    if (!c.link.empty()) {
      std::filesystem::create_symlink(target, c.link);
    }
    EXPECT_FALSE(listenUnix(io_.get_executor(), c.path));
    // exists follows links, so it is true for the link placed at the socket's path. That link may
    // stay, but nothing else may have appeared there.
    EXPECT_FALSE(std::filesystem::exists(c.path) && !std::filesystem::is_symlink(c.path));
    struct stat st {};
    // stat follows links too, so this looks at the target itself. A chmod meant for the socket but
    // sent through the link would change the 0600, and opening the lock with truncation would
    // empty the contents read below.
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    std::string kept;
    std::ifstream(target) >> kept;
    EXPECT_EQ(kept, "keep");
  }
}

TEST_F(UnixListenerTest, RefusesAPathThatIsNotAbsoluteOrDoesNotFit) {
  // A Unix socket address has room for roughly a hundred bytes of path, so 200 letters cannot fit.
  // The last path holds a zero byte and is built with its length of 4, since the literal would
  // otherwise end after "/a"; cut there, it would name a different file.
  for (const std::string& path :
       {std::string("admin.sock"), std::string("./admin.sock"), std::string(""),
        dir_ + "/" + std::string(200, 'a'), dir_ + std::string("/a\0b", 4)}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(listenUnix(io_.get_executor(), path).error(),
              std::make_error_code(std::errc::invalid_argument));
  }
}

// A listener let go of keeps its files, its lock and the connections in its queue, and one
// adopted from its descriptors takes them; adoption checks what it is handed.
TEST_F(UnixListenerTest, ALetGoListenerCrossesWithItsQueueFilesAndLockAndIsCheckedOnAdoption) {
  const auto path = dir_ + "/admin.sock";
  auto made = listenUnix(io_.get_executor(), path);
  ASSERT_TRUE(made) << made.error().message();
  unix_socket::socket waiting(io_);
  // This connection is left unaccepted, so that it is still in the queue when the listener changes
  // hands.
  waiting.connect(unix_socket::endpoint(path));
  const auto held = made.value()->release();
  // Destroying a released listener must neither close the descriptors nor delete the files, as
  // everything below goes on using them.
  made.value().reset();
  ASSERT_GE(held.socket, 0);
  ASSERT_GE(held.lock, 0);
  EXPECT_TRUE(std::filesystem::exists(path));
  // Still locked: another start on the path is refused.
  EXPECT_FALSE(listenUnix(io_.get_executor(), path));

  // The wrong path, or no lock, is refused, and what was handed over is closed.
  struct Bad {
    const char* name;
    std::string path;
    bool lock;
  };
  for (const auto& bad :
       {Bad{"another path", dir_ + "/other.sock", true}, Bad{"no lock", path, false}}) {
    SCOPED_TRACE(bad.name);
    // Adoption gets duplicates, because a refusal closes what it was handed; the originals stay
    // open for the adoption that succeeds.
    HeldListener copy{::dup(held.socket), bad.lock ? ::dup(held.lock) : -1};
    EXPECT_FALSE(adoptUnix(io_.get_executor(), copy, bad.path));
    // F_GETFD fails on a descriptor that is no longer open, so -1 shows that the refused adoption
    // closed it.
    EXPECT_EQ(::fcntl(copy.socket, F_GETFD), -1);
  }

  auto adopted = adoptUnix(io_.get_executor(), held, path);
  ASSERT_TRUE(adopted) << adopted.error().message();
  std::error_code accepted = asio::error::operation_aborted;
  run([&]() -> asio::awaitable<void> {
    accepted = (co_await adopted.value()->accept()).error();
  }());
  EXPECT_FALSE(accepted) << accepted.message();
  adopted.value()->close();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
}

TEST_F(UnixListenerTest, ATcpListenerIsAdoptedOnlyForTheAddressItListensOn) {
  // Port 0 lets the system choose a free port, which is read back before the listener is let go.
  auto made = listenTcp(io_.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(made) << made.error().message();
  const auto port = std::to_string(made.value()->endpoint().port());
  const auto held = made.value()->release();
  made.value().reset();
  for (const auto* other : {"127.0.0.2:0", "127.0.0.1:1", "::1:0", "/tmp/zc.sock"}) {
    SCOPED_TRACE(other);
    // A duplicate is passed so that held.socket stays usable whatever becomes of the copy.
    EXPECT_FALSE(adoptTcp(io_.get_executor(), ::dup(held.socket), other));
  }
  // A socket that does not listen is no listener.
  asio::ip::tcp::socket unbound(io_, asio::ip::tcp::v4());
  // release takes the descriptor away from the Asio socket, so that object does not close it a
  // second time.
  EXPECT_FALSE(adoptTcp(io_.get_executor(), unbound.release(), "127.0.0.1:0"));

  auto adopted = adoptTcp(io_.get_executor(), held.socket, "127.0.0.1:" + port);
  ASSERT_TRUE(adopted) << adopted.error().message();
  EXPECT_EQ(std::to_string(adopted.value()->endpoint().port()), port);
}

}  // namespace
}  // namespace zc::net
