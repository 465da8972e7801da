/*
 * Tests the broker's WebSocket stream frame by frame, with the test speaking raw bytes as the
 * agent over a local socket pair. agentFrame builds what the agent sends, and parseSent takes
 * apart and unmasks what the broker wrote. The fixture's helpers run the loop for one read at a
 * time, and sentToAgent closes the stream to collect its output, so it comes last in a test.
 * Further tests cover waiting without a buffer, handing a stream over in mid-frame, failed writes,
 * and writes that run beside a pong or a close.
 */
#include "internal/websocket/stream.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include "internal/net/released_socket.h"
#include "internal/net/task.h"
#include "tests/support/io_fixture.h"
#include "tests/support/loop.h"
#include "tests/support/scripted_writer.h"

namespace zc::websocket {
namespace {

using namespace std::string_literals;

// Bytes that differ from one position to the next, so that a shifted or misplaced byte shows.
std::string pattern(std::size_t n, std::size_t seed = 0) {
  // The values repeat after 251 positions, a length that does not divide the 65535-byte frame
  // limit, so payload from the wrong side of a frame boundary shows. A seed shifts the start: seed
  // 0 gives 0, 7, 14 and seed 1 gives 7, 14, 21.
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<char>((i + seed) * 7 % 251);
  }
  return out;
}

// A frame as an agent sends it: masked when a key is given, the 16-bit length form above 125.
std::string agentFrame(std::uint8_t opcode, std::string payload, bool fin = true,
                       std::string key = "") {
  // The first byte joins the final-frame bit and the opcode: a final binary frame is 0x80 | 2 =
  // 0x82, and an unfinished one 0x02.
  std::string out(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  const int maskBit = key.empty() ? 0 : 0x80;
  if (payload.size() <= 125) {
    out += static_cast<char>(maskBit | static_cast<int>(payload.size()));
  } else {
    // The length follows with its high byte first: 300 goes out as 01 2C. There are just 16 bits
    // for it, so a payload must not exceed 65535 bytes.
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  }
  // A key must have four bytes, as the index runs from 0 to 3. The payload is the function's own
  // copy, so it can be masked in place.
  for (std::size_t i = 0; !key.empty() && i < payload.size(); ++i) {
    payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
  }
  return out + key + payload;
}

// A frame the broker wrote, as the agent takes it apart.
struct SentFrame {
  std::string header;  // the bytes before the masking key
  std::string key;
  std::string payload;  // unmasked
};

// Splits what the broker wrote into frames; a frame that is unmasked or cut short fails the test.
std::vector<SentFrame> parseSent(std::string_view bytes) {
  std::vector<SentFrame> out;
  while (!bytes.empty()) {
    // Reads through the view as it shrinks, so index 0 is the start of the current frame. The cast
    // keeps bytes from 0x80 up from turning negative.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    // The size is tested first because the other two conditions read the second byte. A length
    // mark of 127, the 64-bit form, is refused too, since the stream is expected to cut its frames
    // below that.
    if (bytes.size() < 2 || (byte(1) & 0x80) == 0 || (byte(1) & 0x7F) == 127) {
      ADD_FAILURE() << "not a masked frame at " << out.size();
      break;
    }
    const bool long16 = (byte(1) & 0x7F) == 126;
    const std::size_t headerSize = long16 ? 4 : 2;
    if (bytes.size() < headerSize) {
      // ADD_FAILURE marks the test as failed but does not leave it, so the loop is broken off by
      // hand and the caller gets the frames found so far.
      ADD_FAILURE() << "header cut short";
      break;
    }
    // The long form puts the high byte first: FF FF is 65535 and 00 C8 is 200. In the short form
    // the mask bit is taken off, so 0x83 means 3.
    const std::size_t length = long16 ? std::size_t{byte(2)} << 8 | byte(3) : byte(1) & 0x7F;
    // The 4 is the masking key. A 200-byte pong thus needs 4 + 4 + 200 = 208 bytes.
    if (bytes.size() < headerSize + 4 + length) {
      ADD_FAILURE() << "frame cut short";
      break;
    }
    SentFrame frame{std::string(bytes.substr(0, headerSize)),
                    std::string(bytes.substr(headerSize, 4)),
                    std::string(bytes.substr(headerSize + 4, length))};
    for (std::size_t i = 0; i < length; ++i) {
      frame.payload[i] = static_cast<char>(frame.payload[i] ^ frame.key[i % 4]);
    }
    out.push_back(std::move(frame));
    bytes.remove_prefix(headerSize + 4 + length);
  }
  return out;
}

class WebSocketStreamTest : public test::IoFixture {
 protected:
  // Gives each test a stream ready for use. Tests that loop over cases or need a small send buffer
  // call open() again, which replaces both ends.
  WebSocketStreamTest() { open(); }

  // A fresh websocket::Stream over one end of a socket pair; the test speaks as the agent on the
  // other.
  void open(int sendBufferBytes = 0) {
    asio::local::stream_protocol::socket ours(io_);
    agent_ = asio::local::stream_protocol::socket(io_);
    asio::local::connect_pair(ours, agent_);
    if (sendBufferBytes > 0) {
      // Must be set while the test still holds the socket, as the next step moves it into the
      // connection.
      ours.set_option(asio::socket_base::send_buffer_size(sendBufferBytes));
    }
    auto raw = net::makeConnection(std::move(ours));
    ws_ = std::make_shared<Stream>(io_.get_executor(), raw, std::vector<std::byte>());
  }

  void agentSends(const std::string& bytes, bool thenEnds) {
    // Blocks until the bytes are written, with the loop not reading them meanwhile, so they have
    // to fit in the socket's buffer.
    asio::write(agent_, asio::buffer(bytes));
    if (thenEnds) {
      // Ends the sending direction alone; the agent can still receive the pongs written in reply.
      agent_.shutdown(asio::socket_base::shutdown_send);
    }
  }

  net::IoResult readOnce(std::size_t bytes, std::string* into = nullptr) {
    std::string buf(bytes, '\0');
    net::IoResult got;
    run([&]() -> asio::awaitable<void> { got = co_await ws_->read(asio::buffer(buf)); });
    // Appends the bytes that were read and not the whole buffer, whose rest is still zeros.
    if (into != nullptr) {
      into->append(buf, 0, got.n);
    }
    return got;
  }

  // Reads until the stream fails, `bytes` at a time.
  struct Reads {
    std::vector<std::size_t> sizes;
    std::string data;
    std::error_code end;
  };
  // Returns on an error and on nothing else, so the agent must have ended its side or sent
  // something that ends the stream; otherwise the last read waits for good. The failing read is
  // left out of `sizes`.
  Reads readUntilFailure(std::size_t bytes) {
    Reads out;
    for (;;) {
      const auto got = readOnce(bytes, &out.data);
      if (got.ec) {
        out.end = got.ec;
        return out;
      }
      out.sizes.push_back(got.n);
    }
  }

  // Closes the websocket::Stream and gives everything it wrote to the agent.
  std::string sentToAgent() {
    // The close has to come first: the read below goes on until the other end closes.
    ws_->close();
    std::string out;
    std::error_code ec;
    // End of file is the expected outcome here; taking the error code keeps it from being thrown.
    asio::read(agent_, asio::dynamic_buffer(out), ec);
    return out;
  }

  asio::local::stream_protocol::socket agent_{io_};
  std::shared_ptr<Stream> ws_;
};

TEST_F(WebSocketStreamTest, ReadsDeliverDataFramesAndRememberHowTheStreamEnded) {
  const auto eof = make_error_code(asio::error::eof);
  const auto truncated = make_error_code(net::IoErrc::truncated);
  // A sound frame placed behind the one that ends the stream. Since `data` never holds "late", a
  // read that went on past the end would show.
  const std::string late = agentFrame(2, "late");
  struct Case {
    const char* name;
    std::string agent;  // then the agent's side ends
    std::vector<std::size_t> sizes;
    std::string data;
    std::error_code end;
  };
  // Sizes are for reads of up to 100 bytes, so 300 bytes take three. The s suffix keeps zero bytes
  // that a plain literal would be cut at. In the close frame, 03 E8 is status 1000, split from
  // "bye" because "b" would count as a hex digit. An agent that stops inside the header, the
  // length, the key or the payload gives truncated; one that stops exactly after the header or the
  // length gives eof.
  const std::vector<Case> cases = {
      {"a frame larger than the buffer",
       agentFrame(2, pattern(300)),
       {100, 100, 100},
       pattern(300),
       eof},
      {"never two frames in one read",
       agentFrame(2, "ab") + agentFrame(2, "cd"),
       {2, 2},
       "abcd",
       eof},
      {"an empty frame is no read", agentFrame(2, "") + agentFrame(2, "x"), {1}, "x", eof},
      {"continuations",
       agentFrame(2, "ab", false) + agentFrame(0, "cd", false) + agentFrame(0, "ef"),
       {2, 2, 2},
       "abcdef",
       eof},
      {"pongs are skipped", agentFrame(10, "p") + agentFrame(2, "x"), {1}, "x", eof},
      {"a masked frame is unmasked",
       agentFrame(2, "hello", true, "\x01\x80\x7F\xFF"),
       {5},
       "hello",
       eof},
      {"close frame with a status",
       agentFrame(2, "x") + agentFrame(8, "\x03\xE8"s + "bye") + late,
       {1},
       "x",
       eof},
      {"close frame without one", agentFrame(8, "") + late, {}, "", eof},
      {"text frame", agentFrame(2, "x") + agentFrame(1, "t") + late, {1}, "x", Error::bad_opcode},
      {"reserved opcode", agentFrame(3, "") + late, {}, "", Error::bad_opcode},
      {"reserved control opcode", agentFrame(11, "") + late, {}, "", Error::bad_opcode},
      {"RSV1 (compressed)", "\xC2\x01x"s + late, {}, "", Error::reserved_bits},
      {"64-bit length form", "\x82\x7F\0\0\0\0\0\0\0\x01x"s + late, {}, "", Error::length_64},
      {"16-bit form for a short length",
       "\x82\x7E\0\x05hello"s + late,
       {},
       "",
       Error::non_minimal_length},
      {"ends inside the header", "\x82", {}, "", truncated},
      {"ends right after the header", "\x82\x05", {}, "", eof},
      {"ends inside the 16-bit length", "\x82\x7E\x01", {}, "", truncated},
      {"ends right after the length", "\x82\xFE\x01\x00"s, {}, "", eof},
      {"ends inside the key", "\x82\x85\x01\x02", {}, "", truncated},
      {"ends inside the payload", "\x82\x05he", {}, "", truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed stream stays failed, so each case needs a fresh one.
    open();
    agentSends(c.agent, true);
    const auto got = readUntilFailure(100);
    EXPECT_EQ(got.sizes, c.sizes);
    EXPECT_EQ(got.data, c.data);
    EXPECT_EQ(got.end, c.end);
    const auto again = readOnce(100);
    EXPECT_EQ(again.n, 0u);
    EXPECT_EQ(again.ec, c.end) << "the first failure is remembered";
    // Asking for no bytes succeeds even on a stream that has already failed.
    const auto empty = readOnce(0);
    EXPECT_EQ(empty.n, 0u);
    EXPECT_FALSE(empty.ec) << "an empty read reads nothing";
    // Covers close frames and protocol errors alike, and also shows that closing the stream sends
    // no frame of its own.
    EXPECT_EQ(sentToAgent(), "") << "nothing is written in answer";
  }
}

TEST_F(WebSocketStreamTest, PingsAreAnsweredWithMaskedPongsCarryingTheirPayload) {
  // 0x8A is the final bit with opcode 10, a pong. The next byte is the mask bit and the length:
  // 0x83 for 3 bytes, or 0xFE for the 16-bit form, followed by 00 C8 for 200.
  for (const auto& [size, header] : std::vector<std::pair<std::size_t, std::string>>{
           {3, "\x8A\x83"}, {200, "\x8A\xFE\0\xC8"s}}) {
    SCOPED_TRACE(size);
    open();
    const auto payload = pattern(size);
    // The ping lies between two data frames, so the second read has to answer it and go on to find
    // "b".
    agentSends(agentFrame(2, "a") + agentFrame(9, payload) + agentFrame(2, "b"), true);
    const auto got = readUntilFailure(100);
    EXPECT_EQ(got.sizes, (std::vector<std::size_t>{1, 1}));
    EXPECT_EQ(got.data, "ab");
    const auto frames = parseSent(sentToAgent());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header, header);
    EXPECT_EQ(frames[0].payload, payload);
  }
}

TEST_F(WebSocketStreamTest, WaitingReadsThroughControlFramesUntilDataIsThereToTry) {
  // So a console behind an agent can wait for output without holding a buffer of its own.
  agentSends(agentFrame(9, "hi?"), false);
  bool readable = false;
  // Exactly one pong: 2 bytes of header, 4 of key and the 3 of "hi?". A wrong count would leave
  // the read below waiting or cut the frame.
  std::string pong(2 + 4 + 3, '\0');
  std::array<char, 16> buf{};
  net::IoResult idle, data, drained, end;
  run([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    net::spawnTask(ex, [&]() -> asio::awaitable<void> {
      co_await ws_->waitReadable();
      readable = true;
    });
    // The ping is answered while the wait goes on.
    co_await asio::async_read(agent_, asio::buffer(pong), net::use_nothrow);
    // The pong has arrived, so the ping was handled, yet the wait goes on: a control frame is not
    // data.
    EXPECT_FALSE(readable);
    idle = ws_->tryRead(asio::buffer(buf));
    // The empty frame in front must not count as data either; the next tryRead has to give "data"
    // and not zero bytes.
    const auto frames = agentFrame(2, "") + agentFrame(2, "data");
    co_await asio::async_write(agent_, asio::buffer(frames), net::use_nothrow);
    co_await test::yieldUntil([&] { return readable; });
    data = ws_->tryRead(asio::buffer(buf));
    drained = ws_->tryRead(asio::buffer(buf));
    agentSends(agentFrame(8, ""), false);
    // The wait has to return for the end of the stream as well as for data, or a closed console
    // would be waited on for ever; tryRead then tells the two apart.
    co_await ws_->waitReadable();
    end = ws_->tryRead(asio::buffer(buf));
  });
  const auto pongs = parseSent(pong);
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].header, "\x8A\x83");
  EXPECT_EQ(pongs[0].payload, "hi?");
  EXPECT_EQ(idle.ec, asio::error::would_block);
  EXPECT_EQ(std::string(buf.data(), data.n), "data");
  EXPECT_FALSE(data.ec);
  EXPECT_EQ(drained.ec, asio::error::would_block);
  EXPECT_EQ(end.ec, asio::error::eof);
}

TEST_F(WebSocketStreamTest, WritesGoOutAsMaskedBinaryFramesOfAtMost65535Bytes) {
  struct Case {
    std::vector<std::size_t> buffers;
    std::vector<std::string> headers;
  };
  // The second byte is the mask bit and the length: 125 gives 0xFD, while 126 needs the 16-bit
  // form, FE 00 7E. 65536 bytes are cut into 65535 and 1, the latter with 0x81. Buffers are not
  // joined: 2, 0 and 3 bytes make two frames, and the empty one makes none.
  const std::vector<Case> cases = {
      {{0}, {}},
      {{125}, {"\x82\xFD"}},
      {{126}, {"\x82\xFE\0\x7E"s}},
      {{65535}, {"\x82\xFE\xFF\xFF"}},
      {{65536}, {"\x82\xFE\xFF\xFF", "\x82\x81"}},
      {{2, 0, 3}, {"\x82\x82", "\x82\x83"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buffers.front());
    open();
    std::vector<std::string> parts;
    std::vector<asio::const_buffer> bufs;
    for (const auto size : c.buffers) {
      // The count so far is the seed, so each buffer has its own bytes and two swapped buffers
      // would show.
      parts.push_back(pattern(size, parts.size()));
    }
    std::string all;
    // The buffers are taken in a second pass because they point into the strings, and a growing
    // vector may move those.
    for (const auto& part : parts) {
      bufs.push_back(asio::buffer(part));
      all += part;
    }
    net::IoResult wrote;
    // Nobody reads until the write is done, so the socket pair has to hold it whole: up to 65,550
    // bytes for the 65536-byte case, with both headers and keys.
    run([&]() -> asio::awaitable<void> { wrote = co_await ws_->writeV(bufs); });
    EXPECT_EQ(wrote.n, all.size());
    EXPECT_FALSE(wrote.ec);
    const auto frames = parseSent(sentToAgent());
    std::vector<std::string> headers;
    std::set<std::string> keys;
    std::string payload;
    for (const auto& frame : frames) {
      headers.push_back(frame.header);
      keys.insert(frame.key);
      payload += frame.payload;
    }
    EXPECT_EQ(headers, c.headers);
    EXPECT_EQ(payload, all);
    EXPECT_EQ(keys.size(), frames.size()) << "every frame draws its own key";
  }
}

// Handed over with a payload half read, a ping and a frame not yet parsed and the last frame
// cut in two, the stream taken back over the same socket reads on exactly where it stopped and
// answers the ping once.
TEST_F(WebSocketStreamTest, HandedOverMidFrameReadsOnByteForByte) {
  // Seven bytes long; the cut after three leaves the header and the "t" on this side and "hird"
  // for after the hand-over.
  const auto third = agentFrame(2, "third");
  agentSends(agentFrame(2, "first") + agentFrame(9, "ping") + agentFrame(2, "second") +
                 third.substr(0, 3),
             false);
  std::string got;
  // Takes "fir" and leaves "st" of the first payload unread, so the hand-over falls inside a
  // frame.
  ASSERT_EQ(readOnce(3, &got).n, 3U);
  std::string carried;
  // What the stream has read but not yet delivered cannot be read from the socket again; it leaves
  // in `carried`, which has to go to resume together with the same socket.
  auto socket = ws_->handOver(carried);
  ASSERT_TRUE(socket);
  auto conn = std::move(socket).value().adopt(io_.get_executor());
  ASSERT_TRUE(conn);
  auto resumed = Stream::resume(io_.get_executor(), conn.value(), carried);
  ASSERT_TRUE(resumed);
  // Put in the fixture's place, so that readUntilFailure and sentToAgent work on the resumed
  // stream.
  ws_ = resumed.value();
  agentSends(third.substr(3), true);
  const auto rest = readUntilFailure(64);
  EXPECT_EQ(got + rest.data, "firstsecondthird");
  EXPECT_EQ(rest.end, asio::error::eof);
  // An empty write adds no frame, so the single frame found below is the pong.
  run([&]() -> asio::awaitable<void> { co_await ws_->writeV({}); });
  const auto sent = parseSent(sentToAgent());
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(static_cast<std::uint8_t>(sent[0].header[0]), 0x8A);
  EXPECT_EQ(sent[0].payload, "ping");

  // Bytes that no hand-over produced give an error and no stream.
  EXPECT_FALSE(Stream::resume(io_.get_executor(), conn.value(), "not what was carried"));
}

TEST_F(WebSocketStreamTest, AWriteCutIntoFramesCountsOnlyTheFramesBeforeTheOneThatFailed) {
  const auto pipe = make_error_code(asio::error::broken_pipe);
  // The first step has room for the whole first frame, 65535 bytes with 4 of header and 4 of key.
  // The second takes 3 of the last frame's 7 bytes and fails. Two steps are enough because each
  // frame goes out in a single writeV call.
  auto writer = std::make_shared<test::ScriptedWriter>(
      std::vector<test::ScriptedWriter::Step>{{70000, {}}, {3, pipe}});
  auto ws = std::make_shared<Stream>(io_.get_executor(), writer, std::vector<std::byte>());
  const auto data = pattern(65536);
  net::IoResult wrote;
  run([&]() -> asio::awaitable<void> { wrote = co_await ws->write(asio::buffer(data)); });
  // The byte in the broken frame is not counted, though part of that frame went out: the count is
  // of payload in whole frames.
  EXPECT_EQ(wrote.n, 65535u);
  EXPECT_EQ(wrote.ec, pipe);
}

TEST_F(WebSocketStreamTest, AWriteAndAPongNeverInterleave) {
  // A small send buffer keeps each frame's write going for many steps, so the pong comes due
  // in the middle of one.
  open(4096);
  // The read can finish only with "z", and to reach it the stream has to pass the ping and so owe
  // a pong.
  agentSends(agentFrame(9, "are you there") + agentFrame(2, "z"), false);
  // 1,048,576 bytes make 16 full frames and one of 16 bytes, which leaves many places where a pong
  // could fall.
  const auto big = pattern(1 << 20);
  net::IoResult wrote;
  net::IoResult read;
  char one = 0;
  std::string sent;
  run([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    // Timers that do not expire serve as signals: cancel() wakes whoever waits on them.
    asio::steady_timer bothDone(ex, asio::steady_timer::time_point::max());
    asio::steady_timer agentDone(ex, asio::steady_timer::time_point::max());
    // Counts the write and the read still going; whichever ends last wakes the waiting test.
    int pending = 2;
    net::spawnTask(ex, [&]() -> asio::awaitable<void> {
      wrote = co_await ws_->write(asio::buffer(big));
      if (--pending == 0) {
        bothDone.cancel();
      }
    });
    net::spawnTask(ex, [&]() -> asio::awaitable<void> {
      read = co_await ws_->read(asio::buffer(&one, 1));
      if (--pending == 0) {
        bothDone.cancel();
      }
    });
    net::spawnTask(ex, [&]() -> asio::awaitable<void> {
      // The agent must read all along, since the write cannot finish into a 4096-byte send buffer.
      // The read ends when the stream is closed.
      co_await asio::async_read(agent_, asio::dynamic_buffer(sent), net::use_nothrow);
      agentDone.cancel();
    });
    co_await bothDone.async_wait(net::use_nothrow);
    ws_->close();
    // A cancel that comes with nobody waiting is lost, so nothing may suspend between the close
    // and this wait.
    co_await agentDone.async_wait(net::use_nothrow);
  });
  EXPECT_EQ(wrote.n, big.size());
  EXPECT_FALSE(wrote.ec);
  EXPECT_EQ(read.n, 1u);
  EXPECT_EQ(one, 'z');
  std::string binary;
  std::vector<std::string> pongs;
  // A pong written inside a data frame would be taken for its payload and shift what follows, so
  // either parseSent would fail or the joined payload would differ. Between two frames a pong is
  // fine, and its place is left open.
  for (const auto& frame : parseSent(sent)) {
    if (frame.header[0] == '\x82') {
      binary += frame.payload;
    } else {
      EXPECT_EQ(frame.header[0], '\x8A');
      pongs.push_back(frame.payload);
    }
  }
  EXPECT_EQ(binary, big);
  EXPECT_EQ(pongs, std::vector<std::string>{"are you there"});
}

TEST_F(WebSocketStreamTest, CloseEndsABlockedWriteAndLeavesTheStreamUnlocked) {
  open(4096);
  const auto big = pattern(1 << 20);
  net::IoResult blocked;
  net::IoResult later;
  run([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    asio::steady_timer done(ex, asio::steady_timer::time_point::max());
    // The agent reads nothing: this write cannot finish.
    net::spawnTask(ex, [&]() -> asio::awaitable<void> {
      blocked = co_await ws_->write(asio::buffer(big));
      done.cancel();
    });
    // Gives the loop a turn, so that the write has started and is blocked when the close comes.
    co_await asio::post(ex, asio::use_awaitable);
    ws_->close();
    co_await done.async_wait(net::use_nothrow);
    // Shows that the broken-off write gave up its turn: had it kept the stream locked, this write
    // would wait for ever instead of failing.
    later = co_await ws_->write(asio::buffer(big));
  });
  EXPECT_TRUE(blocked.ec);
  // How much went out before the close depends on the socket's buffers, so the test asks just that
  // it was not everything.
  EXPECT_LT(blocked.n, big.size());
  EXPECT_TRUE(later.ec);
  EXPECT_EQ(later.n, 0u);
}

}  // namespace
}  // namespace zc::websocket
