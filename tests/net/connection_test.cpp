/*
 * Drives both ends of a connected stream pair through deadlines, non-waiting reads and writes,
 * closing, the peer's end, and handover between loops. Calls that wait run inside `run`, which
 * drives the fixture's loop; their results land in locals declared outside and are mostly checked
 * once it returns. The `try` calls need no loop turning and are largely made straight from the
 * test body, so a test alternates between the two. A pair comes from `connectionPair` as Unix
 * sockets, and only the handover test also builds a TCP pair.
 */
#include "internal/net/stream_connection.h"

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <string>
#include <tuple>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "internal/net/io.h"
#include "internal/net/released_socket.h"
#include "internal/net/task.h"
#include "internal/net/unix.h"
#include "tests/support/io_fixture.h"
#include "tests/support/loop.h"

namespace zc::net {
namespace {

using namespace std::chrono_literals;
using test::IoFixture;

class ConnectionTest : public IoFixture {};

TEST_F(ConnectionTest, ReadDeadlineFailsPendingReadAndClearingItLetsTheNextReadWait) {
  auto [a, b] = connectionPair();
  std::error_code first;
  std::string got;
  // The init captures copy the connection pointers, so the coroutine holds its own references to
  // both ends while it runs.
  run([&, a = a, b = b]() -> asio::awaitable<void> {
    std::array<char, 16> buf{};
    a->setReadDeadline(Clock::now() + 50ms);
    first = (co_await a->read(asio::buffer(buf))).ec;
    // The second read starts about 50ms in and the bytes come about 100ms later, so a deadline
    // still in force, already past by then, would fail that read instead of letting it wait.
    a->setReadDeadline(kNoDeadline);
    // The peer writes only after a while; with the deadline cleared the read waits for it.
    spawnTask(co_await asio::this_coro::executor, [b]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
      co_await t.async_wait(use_nothrow);
      co_await b->write(asio::buffer(std::string("late")));
    });
    auto r = co_await a->read(asio::buffer(buf));
    got.assign(buf.data(), r.n);
  });
  EXPECT_EQ(first, make_error_code(IoErrc::timeout));
  EXPECT_EQ(got, "late");
}

TEST_F(ConnectionTest, ADeadlineInThePastFailsAtOnceAndLeavesTheOtherDirection) {
  auto [a, b] = connectionPair();
  IoResult read, write;
  run([&, a = a]() -> asio::awaitable<void> {
    // The read and write deadlines are separate: with the read one already past, the read times
    // out, while the write that follows still sends its 2 bytes.
    a->setReadDeadline(Clock::now() - 1s);
    std::array<char, 4> buf{};
    read = co_await a->read(asio::buffer(buf));
    write = co_await a->write(asio::buffer(std::string("ok")));
  });
  EXPECT_EQ(read.ec, make_error_code(IoErrc::timeout));
  EXPECT_FALSE(write.ec);
  EXPECT_EQ(write.n, 2u);
}

// tryRead never waits, yet fails as read would: deadline, end of stream (for good), closing.
TEST_F(ConnectionTest, TryReadTakesWhatIsThereAndFailsAsReadWould) {
  auto [a, b] = connectionPair();
  std::array<char, 8> buf{};
  EXPECT_EQ(a->tryRead(asio::buffer(buf)).ec, asio::error::would_block);
  run([&, b = b]() -> asio::awaitable<void> {
    co_await b->write(asio::buffer(std::string("hi")));
  });
  auto got = a->tryRead(asio::buffer(buf));
  EXPECT_FALSE(got.ec);
  EXPECT_EQ(std::string(buf.data(), got.n), "hi");

  // A timeout does not stick. With the deadline cleared the same call reports would_block again,
  // meaning open but empty, which differs from the eof it gives once the peer has closed.
  a->setReadDeadline(Clock::now() - 1s);
  EXPECT_EQ(a->tryRead(asio::buffer(buf)).ec, make_error_code(IoErrc::timeout));
  a->setReadDeadline(kNoDeadline);
  EXPECT_EQ(a->tryRead(asio::buffer(buf)).ec, asio::error::would_block);

  b->close();
  EXPECT_EQ(a->tryRead(asio::buffer(buf)).ec, asio::error::eof);
  IoResult after;
  run([&, a = a]() -> asio::awaitable<void> { after = co_await a->read(asio::buffer(buf)); });
  EXPECT_EQ(after.ec, asio::error::eof);

  auto [c, d] = connectionPair();
  c->close();
  EXPECT_TRUE(c->tryRead(asio::buffer(buf)).ec);
}

// tryPeek shows what tryRead would take, and takes nothing.
TEST_F(ConnectionTest, TryPeekShowsWhatIsThereWithoutTakingIt) {
  auto [a, b] = connectionPair();
  std::array<char, 8> buf{};
  EXPECT_EQ(a->tryPeek(asio::buffer(buf)).ec, asio::error::would_block);
  run([&, b = b]() -> asio::awaitable<void> {
    co_await b->write(asio::buffer(std::string("line\nrest")));
  });
  // Nine bytes are waiting and the buffer holds eight, so a peek shows "line\nres". The second
  // round must show the same bytes, which proves the first took none. Taking just the 5 bytes of
  // the line afterwards leaves "rest" for the next reader.
  for (int i = 0; i < 2; ++i) {
    const auto seen = a->tryPeek(asio::buffer(buf));
    EXPECT_EQ(std::string(buf.data(), seen.n), "line\nres");
  }
  const auto got = a->tryRead(asio::buffer(buf.data(), 5));
  EXPECT_EQ(std::string(buf.data(), got.n), "line\n");
  const auto rest = a->tryPeek(asio::buffer(buf));
  EXPECT_EQ(std::string(buf.data(), rest.n), "rest");
}

// tryWriteV takes what the socket has room for, in order, and says when it has none; once the
// peer reads, waitWritable lets the writer go on.
TEST_F(ConnectionTest, TryWriteVWritesWhatFitsAndWaitWritableWaitsForRoom) {
  auto [a, b] = connectionPair();
  const std::string head = "ab";
  // 16 MiB is meant to exceed what the socket buffers hold, so the first call stops partway. A
  // count above 2 shows that it went past `head` into `body`; the next call then finds no room at
  // all.
  const std::string body(std::size_t{16} << 20, 'y');
  const std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
  const auto put = a->tryWriteV(bufs);
  EXPECT_FALSE(put.ec);
  EXPECT_GT(put.n, head.size());
  EXPECT_LT(put.n, head.size() + body.size());
  EXPECT_EQ(a->tryWriteV(bufs).ec, asio::error::would_block);
  std::string seen;
  bool writable = false;
  run([&, a = a, b = b]() -> asio::awaitable<void> {
    net::spawnTask(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      co_await a->waitWritable();
      writable = true;
    });
    std::array<char, 4096> in;
    // Reads exactly the `put.n` bytes that were accepted; one read more would wait for bytes
    // nobody sends.
    while (seen.size() < put.n) {
      auto [n, ec] = co_await b->read(asio::buffer(in));
      seen.append(in.data(), n);
      if (ec) {
        break;
      }
    }
    // The waiting task refers to locals by reference, so it has to finish before this coroutine
    // does.
    co_await test::yieldUntil([&] { return writable; });
  });
  EXPECT_TRUE(writable);
  EXPECT_GT(a->tryWriteV(bufs).n, 0u);
  ASSERT_GT(seen.size(), head.size());
  EXPECT_EQ(seen.substr(0, 2), head);
  EXPECT_EQ(seen.find_first_not_of('y', 2), std::string::npos);

  a->setWriteDeadline(Clock::now() - 1s);
  EXPECT_EQ(a->tryWriteV(bufs).ec, make_error_code(IoErrc::timeout));
  a->setWriteDeadline(kNoDeadline);
  b->close();
  const auto gone = a->tryWriteV(bufs);
  EXPECT_TRUE(gone.ec && gone.ec != asio::error::would_block) << gone.ec.message();
}

TEST_F(ConnectionTest, CloseFromAnotherTaskEndsPendingReadAndWrite) {
  auto [a, b] = connectionPair();
  IoResult read, write;
  run([&, a = a]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    int ended = 0;
    // Never expires by itself; it serves as a signal that the second of the two tasks to end gives
    // by cancelling it.
    asio::steady_timer both(ex, asio::steady_timer::time_point::max());
    spawnTask(ex, [&, a]() -> asio::awaitable<void> {
      std::array<char, 4> buf{};
      read = co_await a->read(asio::buffer(buf));
      if (++ended == 2) {
        both.cancel();
      }
    });
    spawnTask(ex, [&, a]() -> asio::awaitable<void> {
      // Far more than the socket buffers hold, so the write blocks: nobody reads b.
      std::vector<char> big(64 << 20);
      write = co_await a->write(asio::buffer(big));
      if (++ended == 2) {
        both.cancel();
      }
    });
    // Gives both tasks time to get into their read and write, so that the close meets operations
    // already pending.
    asio::steady_timer settle(ex, 50ms);
    co_await settle.async_wait(use_nothrow);
    EXPECT_FALSE(a->close());
    a->close();
    // Cancelling a timer wakes only a wait already begun, so nothing is awaited between the closes
    // and this line.
    co_await both.async_wait(use_nothrow);
  });
  EXPECT_EQ(read.ec, asio::error::operation_aborted);
  EXPECT_EQ(write.ec, asio::error::operation_aborted);
  EXPECT_LT(write.n, std::size_t{64} << 20);
}

// By default, writing to a socket whose peer is gone raises SIGPIPE, which kills the process. The
// write has to return an error instead for the test to get as far as its check.
TEST_F(ConnectionTest, WriteToADepartedPeerFailsWithoutEndingTheProcess) {
  auto [a, b] = connectionPair();
  b->close();
  b.reset();
  IoResult write;
  run([&, a = a]() -> asio::awaitable<void> {
    write = co_await a->write(asio::buffer(std::string("hello")));
  });
  EXPECT_TRUE(write.ec);
}

// The sanitizers' own checks take descriptors (a pipe, to probe memory), so a sanitized run
// cannot be starved of them.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// GCC announces the sanitizer with a macro, Clang through `__has_feature`. The inner `#if` stands
// apart because a preprocessor without `__has_feature` could not parse the call within the same
// condition.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The lowest descriptor number free now: the same before and after shows nothing is held.
int lowestFreeDescriptor() {
  // POSIX has `dup` return the lowest free number, and closing it at once frees it again.
  // Descriptor 0 must be open for this to work.
  const int fd = ::dup(0);
  ::close(fd);
  return fd;
}

TEST_F(ConnectionTest, PeerEndIsSeenBehindUnreadBytesAndOnceDescriptorsComeFreeAgain) {
  for (const bool shortOfDescriptors : {false, true}) {
    SCOPED_TRACE(shortOfDescriptors ? "short of descriptors" : "descriptors to spare");
    if (shortOfDescriptors && kSanitized) {
      continue;
    }
    auto [a, b] = connectionPair();
    const int before = lowestFreeDescriptor();
    bool ended = false;
    // The connection and the flag are passed as parameters, which live in the coroutine's frame;
    // captures would die with the temporary lambda while the task is still waiting.
    net::spawnTask(io_.get_executor(), [](ConnectionPtr c, bool& out) -> asio::awaitable<void> {
      co_await c->waitPeerEnd();
      out = true;
    }(a, ended));
    // While descriptors are short the watch cannot be made, and the peer's end goes unseen.
    rlimit was{};
    ::getrlimit(RLIMIT_NOFILE, &was);
    std::vector<int> filler;
    if (shortOfDescriptors) {
      rlimit low = was;
      // Lowering the soft limit to at most 256 keeps the filling loop short. The hard limit stays
      // as it was, so the old soft limit can be restored later.
      low.rlim_cur = std::min<rlim_t>(was.rlim_cur, 256);
      ::setrlimit(RLIMIT_NOFILE, &low);
      for (int fd = ::dup(0); fd >= 0; fd = ::dup(0)) {
        filler.push_back(fd);
      }
    }
    run([&, b = b]() -> asio::awaitable<void> {
      // Bytes it sent stay unread; then it half-closes.
      co_await b->write(asio::buffer(std::string("unread")));
      // Only the sending side is shut, so `b` stays open and the watch has to notice a half-close
      // with "unread" still in the buffer.
      std::static_pointer_cast<UnixConnection>(b)->stream().shutdown(
          asio::socket_base::shutdown_send);
      if (shortOfDescriptors) {
        asio::steady_timer look(co_await asio::this_coro::executor, 100ms);
        co_await look.async_wait(use_nothrow);
        EXPECT_FALSE(ended);
        // The fillers and the limit are given back before the wait below, since the watch needs a
        // descriptor to see the end.
        for (const int fd : filler) {
          ::close(fd);
        }
        ::setrlimit(RLIMIT_NOFILE, &was);
      }
      co_await test::yieldUntil([&] { return ended; });
    });
    EXPECT_TRUE(ended);
    // Both ends of the pair are still open, as they were at the first count, so an equal number
    // shows the watch kept no descriptor.
    EXPECT_EQ(lowestFreeDescriptor(), before);
  }
}

// A 200-byte path exceeds the address field of a Unix socket, 108 bytes on Linux. That failure,
// like a missing socket, has to come back as a failed result.
TEST_F(ConnectionTest, UnixDialRefusesPathsThatDoNotFitOrDoNotListen) {
  auto ctx = std::make_shared<StopContext>(io_.get_executor());
  for (const std::string& path :
       {std::string(200, 'x'), std::string("/nonexistent/socket"), std::string("")}) {
    SCOPED_TRACE(path);
    Result<ConnectionPtr> got = Errc::console_not_open;
    run([&]() -> asio::awaitable<void> { got = co_await connectUnix(ctx, path, 1s); });
    EXPECT_FALSE(got.ok());
  }
}

// A connection released on one loop and adopted on another: nothing the peer sent is lost or
// read twice, and the released one is closed to its old owner. TCP and Unix sockets alike.
TEST_F(ConnectionTest, ReleasedSocketIsAdoptedOnAnotherLoopWithEveryUnreadByte) {
  asio::io_context other;
  for (const bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix");
    ConnectionPtr peer, owner;
    if (tcp) {
      asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
      asio::ip::tcp::socket client(io_);
      // The kernel completes the connection in the listen queue, so one thread can connect first
      // and accept afterwards.
      client.connect(acceptor.local_endpoint());
      peer = makeConnection(std::move(client));
      owner = makeConnection(acceptor.accept());
    } else {
      std::tie(peer, owner) = connectionPair();
    }
    std::string line(5, '\0');
    run([&]() -> asio::awaitable<void> {
      co_await peer->write(asio::buffer(std::string("line\nbehind")));
      co_await readExactly(*owner, asio::buffer(line));
    });
    auto released = owner->release();
    ASSERT_TRUE(released.ok());
    auto adopted = std::move(released).value().adopt(other.get_executor());
    ASSERT_TRUE(adopted.ok());
    char probe = 0;
    EXPECT_TRUE(owner->tryRead(asio::buffer(&probe, 1)).ec) << "the old owner reads nothing more";

    run([&]() -> asio::awaitable<void> {
      co_await peer->write(asio::buffer(std::string("+after")));
    });
    // Twelve bytes are the 6 of "behind", left unread before the release, plus the 6 of "+after",
    // sent after the adoption. A lost or repeated byte would show in the comparison.
    std::string rest(12, '\0');
    IoResult got;
    asio::co_spawn(
        other,
        [&]() -> asio::awaitable<void> {
          got = co_await readExactly(*adopted.value(), asio::buffer(rest));
        },
        asio::detached);
    // Returns as soon as the read is done; the 10 seconds only bound a read that never fills.
    other.run_for(std::chrono::seconds(10));
    // A loop that ran out of work stays stopped until restarted, and the Unix round uses it again.
    other.restart();
    EXPECT_EQ(line, "line\n");
    EXPECT_EQ(rest, "behind+after");
    EXPECT_FALSE(got.ec);
    adopted.value()->close();
  }
}

TEST_F(ConnectionTest, ASocketThatNoLoopAdoptsIsClosed) {
  ConnectionPtr peer, owner;
  std::tie(peer, owner) = connectionPair();
  {
    // The released socket goes out of scope unadopted while `owner` still lives, so the eof at the
    // peer comes from the released object closing it, not from the old connection's destruction.
    auto released = owner->release();
    ASSERT_TRUE(released.ok());
  }
  char byte = 0;
  IoResult end;
  run([&]() -> asio::awaitable<void> { end = co_await peer->read(asio::buffer(&byte, 1)); });
  EXPECT_EQ(end.ec, asio::error::eof);
}

}  // namespace
}  // namespace zc::net
