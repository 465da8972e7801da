/*
 * Checks how an admission line is read from a connection, cut into fields and turned into an
 * admission with its resource key. The parser tests work on plain strings. The reader tests send
 * bytes through a connected pair, call readAdmit, and then drain the connection to see what was
 * left, since bytes behind the line feed belong to the console session and must not be swallowed.
 * Two special connections complete this: one counts reads, the other plays back a script of
 * results.
 */
#include "internal/session/admit.h"

#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "internal/net/task.h"
#include "tests/support/forwarding_connection.h"
#include "tests/support/io_fixture.h"
#include "tests/support/loop.h"

namespace zc::session {
namespace {

using namespace std::string_literals;

const std::string kGrant = "/var/run/zelkovar-jail/web01.sock";

// A line and the fields it must give, or the rule that refuses it.
struct LineCase {
  std::string line;
  std::optional<Admission> want;
  // Has a meaning only when `want` is empty.
  AdmitError refused{};
};

LineCase refused(std::string line, AdmitError rule) {
  return {std::move(line), std::nullopt, rule};
}

std::vector<LineCase> lineCases() {
  // A field may have at most 256 bytes: f256 and g256, a slash and 255 letters, just fit, and f257
  // is one byte too long.
  const std::string f256(256, 'f');
  const std::string f257(257, 'f');
  const std::string g256 = "/" + std::string(255, 'g');
  const auto jail = [](std::string grant) {
    return LineCase{"jail s1 web01 " + grant, Admission{"s1", ConsoleKind::jail, "web01", grant}};
  };
  // Literals with the s suffix keep their zero bytes; without it the string would end at the first
  // one and the case would test a shorter line.
  std::vector<LineCase> cases = {
      jail(kGrant),
      {"terminal host ttyv0 /g", Admission{"host", ConsoleKind::terminal, "ttyv0", "/g"}},
      {"container oci c1 /g", Admission{"oci", ConsoleKind::container, "c1", "/g"}},
      {"frame vm v1 /g", Admission{"vm", ConsoleKind::frame, "v1", "/g"}},
      // Everything after the third blank is the grant.
      jail("/a b  c"),
      jail("/a\tb"),
      // Scope and name are bytes, neither decoded nor checked.
      {"jail s\t\0 n\0\t /g"s, Admission{"s\t\0"s, ConsoleKind::jail, "n\0\t"s, "/g"}},
      {"jail \xC3\xA9 \xFF\x80 /g", Admission{"\xC3\xA9", ConsoleKind::jail, "\xFF\x80", "/g"}},
      {"container " + f256 + " " + f256 + " " + g256,
       Admission{f256, ConsoleKind::container, f256, g256}},
      // Bytes that are not a valid encoding of white space: lone continuation bytes, a cut-off
      // sequence, overlong forms, and a character outside the set (U+200B).
      jail("/g\xA0"),
      jail("\x85/g"),
      jail("/g\xE2\x80"),
      jail("/g\xC0\xA0"),
      jail("/g\xE0\x80\xA0"),
      jail("/g\xE2\x80\x8B"),
      // A stray lead byte does not hide the no-break space after it.
      refused("jail s1 web01 /g\xE2\xC2\xA0", AdmitError::grant_white_space),
      refused("", AdmitError::too_few_blanks),
      refused("jail s1 web01", AdmitError::too_few_blanks),
      refused("jail  s1 web01 /g", AdmitError::empty_field),
      refused("jail s1  /g", AdmitError::empty_field),
      refused("jail s1 web01 ", AdmitError::empty_field),
      refused(" s1 web01 /g", AdmitError::unknown_kind),
      refused("vm s1 web01 /g", AdmitError::unknown_kind),
      refused("Jail s1 web01 /g", AdmitError::unknown_kind),
      refused("FRAME vm v1 /g", AdmitError::unknown_kind),
      refused("jail " + f257 + " web01 /g", AdmitError::field_too_long),
      refused("jail s1 " + f257 + " /g", AdmitError::field_too_long),
      refused("jail s1 web01 /" + std::string(256, 'g'), AdmitError::field_too_long),
      // The reader refuses a carriage return before it; here it ends the grant as white space.
      refused("jail s1 web01 /g\r", AdmitError::grant_white_space),
  };
  // White space at either end of the grant, ASCII and UTF-8.
  for (const std::string ws : {" ", "\t", "\v", "\f", "\xC2\xA0", "\xC2\x85", "\xE1\x9A\x80",
                               "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                               "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"}) {
    // A blank in front shows the order of the rules: "jail s1 web01  /g" is cut at the third
    // blank, which leaves " /g" as the grant, so it is refused for white space and not for an
    // empty field.
    cases.push_back(refused("jail s1 web01 " + ws + "/g", AdmitError::grant_white_space));
    cases.push_back(refused("jail s1 web01 /g" + ws, AdmitError::grant_white_space));
  }
  return cases;
}

TEST(ParseAdmit, AcceptsOnlyWellFormedLines) {
  for (const auto& c : lineCases()) {
    // PrintToString escapes control bytes and zeros, which would garble the trace if printed raw.
    SCOPED_TRACE(::testing::PrintToString(c.line));
    const auto got = parseAdmit(c.line);
    EXPECT_EQ(got.ok(), c.want.has_value());
    if (!c.want) {
      EXPECT_EQ(got.error(), c.refused) << got.error().message();
      // A refusal compares equal both to its exact rule and to the general sentence, so a caller
      // can test for either.
      EXPECT_EQ(got.error(), sentence(Errc::console_not_named));
      continue;
    }
    // EXPECT does not leave the test, so a line refused against expectation must be skipped before
    // its value is read.
    if (!got.ok()) {
      continue;
    }
    EXPECT_EQ(got.value().scope, c.want->scope);
    EXPECT_EQ(got.value().kind, c.want->kind);
    EXPECT_EQ(got.value().name, c.want->name);
    EXPECT_EQ(got.value().grant, c.want->grant);
  }
}

TEST(ResourceKey, NamesEachConsoleOnceAndTheAdmissionCarriesIt) {
  using namespace std::string_literals;
  EXPECT_EQ(resourceKey(ConsoleKind::jail, "s1", "web01"), "jail\0s1\0web01"s);
  // Pairs that a plain join of the fields would confuse.
  const std::vector<std::pair<std::array<std::string, 3>, std::array<std::string, 3>>> pairs = {
      {{"jail", "s", "n"}, {"terminal", "s", "n"}},
      {{"jail", "a\0b"s, "c"}, {"jail", "a", "b\0c"s}},
      {{"jail", "a\0\0"s, "b"}, {"jail", "a\0"s, "\0b"s}},
      {{"jail", "\0"s, "1\0\0\0x"s}, {"jail", "\0\0x"s, "x"}},
  };
  // Joined with zero bytes alone, both sides of the second pair would read jail, 0, a, 0, b, 0, c.
  // The key must therefore tell a zero inside a field from one between fields, or two consoles
  // would share one key.
  for (const auto& [a, b] : pairs) {
    EXPECT_NE(resourceKey(*parseKind(a[0]), a[1], a[2]), resourceKey(*parseKind(b[0]), b[1], b[2]));
  }
  EXPECT_EQ(parseAdmit("jail s1 web01 /g").value().key, "jail\0s1\0web01"s);
}

TEST(SplitAdmit, CutsAtTheFirstThreeBlanks) {
  // The second of the two blanks after "a" ends an empty field, which splitting accepts;
  // parseAdmit is what refuses it. The blank in "c d" comes after the third cut and stays in the
  // rest.
  const auto words = splitAdmit("a  b c d");
  EXPECT_TRUE(words.ok);
  EXPECT_EQ(words.first, "a");
  EXPECT_EQ(words.second, "");
  EXPECT_EQ(words.third, "b");
  EXPECT_EQ(words.rest, "c d");
  EXPECT_FALSE(splitAdmit("a b c").ok);
}

// The admin site writes to `client`; the broker reads the line from `server`.
class ReadAdmitTest : public test::IoFixture {
 protected:
  ReadAdmitTest() { std::tie(client_, server_) = connectionPair(); }

  // Sends `bytes` in one write, then reads the admission line.
  Result<Admission> sendAndAdmit(std::string bytes, bool thenClose = false) {
    Result<Admission> got = Errc::console_not_named;
    run([&]() -> asio::awaitable<void> {
      // The whole text is written before reading starts, so a reader that asked for too much would
      // get the bytes behind the line as well, and leftOver would show the loss.
      EXPECT_FALSE((co_await client_->write(asio::buffer(bytes))).ec);
      if (thenClose) {
        client_->close();
      }
      got = co_await readAdmit(*server_);
    }());
    return got;
  }

  // Everything the reader left in the connection, up to the admin site's end.
  std::string leftOver() {
    // The loop below ends on an error from read, so the client must be closed first or the last
    // read would wait without end.
    client_->close();
    std::string rest;
    run([&]() -> asio::awaitable<void> {
      char buf[256];
      for (;;) {
        const auto got = co_await server_->read(asio::buffer(buf));
        // Bytes are kept before the error is looked at, because one result may carry both.
        rest.append(buf, got.n);
        if (got.ec) {
          co_return;
        }
      }
    }());
    return rest;
  }

  net::ConnectionPtr client_;
  net::ConnectionPtr server_;
};

TEST_F(ReadAdmitTest, LeavesBytesBehindTheLineFeed) {
  const auto got = sendAndAdmit("jail s1 web01 " + kGrant + "\nRFB 003.008\n");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().scope, "s1");
  EXPECT_EQ(got.value().kind, ConsoleKind::jail);
  EXPECT_EQ(got.value().name, "web01");
  EXPECT_EQ(got.value().grant, kGrant);
  EXPECT_EQ(leftOver(), "RFB 003.008\n");
}

TEST_F(ReadAdmitTest, RefusesCarriageReturnBeforeReadingOn) {
  const auto got = sendAndAdmit("jail s1 web01 /g\r\nnext");
  EXPECT_EQ(got.error(), AdmitError::carriage_return);
  // The line feed is still unread, so reading stopped at the carriage return itself and not at the
  // end of the line.
  EXPECT_EQ(leftOver(), "\nnext");
}

TEST_F(ReadAdmitTest, ReadsALineOf1023BytesWhole) {
  const std::string head = "jail s1 web01 /";
  // The head has 15 bytes, so 1008 letters follow and the line feed is byte 1024, the last one the
  // reader may take. The refusal is for the overlong grant, not the line's length, which shows
  // that the line was read whole and then parsed.
  const auto got = sendAndAdmit(head + std::string(1023 - head.size(), 'g') + "\nnext");
  EXPECT_EQ(got.error(), AdmitError::field_too_long);
  EXPECT_EQ(leftOver(), "next");
}

TEST_F(ReadAdmitTest, TakesNoMoreThan1024BytesWithoutLineFeed) {
  std::string sent;
  for (int i = 0; i < 1100; ++i) {
    // Changing letters make a shift visible: the byte at index 1024 is 'k', as 1024 mod 26 is 10,
    // and the 76 bytes left over must start with it.
    sent.push_back(static_cast<char>('a' + i % 26));
  }
  const auto got = sendAndAdmit(sent);
  EXPECT_EQ(got.error(), AdmitError::line_too_long);
  EXPECT_EQ(leftOver(), sent.substr(1024));
}

TEST_F(ReadAdmitTest, RefusesALineCutOffByThePeer) {
  const auto got = sendAndAdmit("jail s1 web", true);
  // The end of the stream is reported as it is and the partial line is not parsed; parsing would
  // give too_few_blanks instead.
  EXPECT_EQ(got.error(), asio::error::eof);
}

// Counts the reads that take bytes off the connection.
class CountingConnection final : public test::ForwardingConnection {
 public:
  using ForwardingConnection::ForwardingConnection;

  asio::awaitable<net::IoResult> read(asio::mutable_buffer buf) override {
    ++reads;
    co_return co_await inner()->read(buf);
  }
  net::IoResult tryRead(asio::mutable_buffer buf) override {
    // Both ways of reading add to one count, so the limit holds whichever of them the reader uses.
    ++reads;
    return inner()->tryRead(buf);
  }

  int reads = 0;
};

TEST_F(ReadAdmitTest, TakesALineThatArrivesInPiecesAndNothingBehindIt) {
  const std::string line = "jail s1 web01 " + kGrant + "\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // written one after another, the line's rest behind it
    // The line has 48 bytes, so a reader that took one byte per read would go far beyond these
    // limits.
    int mostReads;
  };
  const std::vector<Case> cases = {
      {"whole, with bytes behind", {line + "RFB"}, 1},
      {"cut inside the grant", {line.substr(0, 20), line.substr(20) + "RFB"}, 4},
      {"a byte, then the rest", {"j", line.substr(1) + "RFB"}, 4},
      {"the line feed alone", {line.substr(0, line.size() - 1), "\n", "RFB"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs a new pair, because leftOver closes the client at the end of the one
    // before.
    std::tie(client_, server_) = connectionPair();
    auto counted = std::make_shared<CountingConnection>(server_);
    Result<Admission> got = Errc::console_not_named;
    bool written = false;
    run([&]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      net::spawnTask(ex, [&]() -> asio::awaitable<void> {
        for (const auto& piece : c.pieces) {
          EXPECT_FALSE((co_await client_->write(asio::buffer(piece))).ec);
          // Going back to the loop after each piece gives the reader a chance to run on a partial
          // line.
          co_await asio::post(ex, asio::use_awaitable);
        }
        written = true;
      });
      got = co_await readAdmit(*counted);
      // The line can be complete before the last piece is sent. Waiting makes sure that "RFB" is
      // in the connection before leftOver closes the client, and that the writer is done with the
      // locals it refers to.
      co_await test::yieldUntil([&] { return written; });
    }());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().grant, kGrant);
    EXPECT_LE(counted->reads, c.mostReads);
    EXPECT_EQ(leftOver(), "RFB");
  }
}

// Plays back one read result per call, as a connection may: empty reads, and a last byte
// that comes together with the end of the stream.
class ScriptedConnection final : public net::Connection {
 public:
  ScriptedConnection(std::deque<net::IoResult> reads, std::string bytes)
      : reads_(std::move(reads)), bytes_(std::move(bytes)) {}

  asio::awaitable<net::IoResult> read(asio::mutable_buffer buf) override {
    EXPECT_EQ(buf.size(), 1u) << "the line must be read one byte at a time";
    if (reads_.empty()) {
      co_return net::IoResult{0, asio::error::eof};
    }
    auto step = reads_.front();
    reads_.pop_front();
    // A step without a byte leaves the buffer and taken_ alone, so empty reads do not shift the
    // position in the line. A script with more bytes than the text makes at() throw.
    if (step.n == 1) {
      *static_cast<char*>(buf.data()) = bytes_.at(taken_++);
    }
    co_return step;
  }
  asio::awaitable<net::IoResult> writeV(std::span<const asio::const_buffer>) override {
    ADD_FAILURE() << "the reader wrote to the connection";
    co_return net::IoResult{};
  }
  std::error_code close() override {
    ADD_FAILURE() << "the reader closed the connection";
    return {};
  }
  void setReadDeadline(net::Deadline) override { ADD_FAILURE() << "the reader set a deadline"; }
  void setWriteDeadline(net::Deadline) override { ADD_FAILURE() << "the reader set a deadline"; }

 private:
  std::deque<net::IoResult> reads_;
  std::string bytes_;
  std::size_t taken_ = 0;
};

using ScriptedReadAdmitTest = test::IoFixture;

TEST_F(ScriptedReadAdmitTest, RetriesEmptyReadsAndKeepsAByteThatCameWithAnError) {
  const std::string line = "frame vm v1 /g\n";
  std::deque<net::IoResult> reads;
  // Each byte but the last comes after an empty read without an error, which the reader must take
  // as a reason to try again and not as the end. For these 15 bytes that makes 28 steps, and the
  // line feed is the 29th.
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    reads.push_back({0, {}});
    reads.push_back({1, {}});
  }
  // The line feed arrives together with the end of the stream. The line is complete at that point,
  // so the byte must count and the error must not refuse it.
  reads.push_back({1, asio::error::eof});
  ScriptedConnection conn(std::move(reads), line);
  Result<Admission> got = Errc::console_not_named;
  run([&]() -> asio::awaitable<void> { got = co_await readAdmit(conn); }());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().grant, "/g");
}

}  // namespace
}  // namespace zc::session
