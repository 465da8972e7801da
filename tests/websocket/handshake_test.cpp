/*
 * Tests the broker's side of the WebSocket opening handshake over connected pairs whose far end
 * the test plays as the agent. One test gives readUpgrade a table of response heads and compares
 * the error it returns. The other runs a whole upgrade against an agent task that reads the
 * request, answers it and sends a first frame along. There a DeadlineLog sits between upgrade and
 * the connection, so the test can see which deadlines were set and in what order.
 */
#include "internal/websocket/handshake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>

#include "internal/dial/grant.h"
#include "internal/net/task.h"
#include "tests/support/fake_dial.h"
#include "tests/support/forwarding_connection.h"
#include "tests/support/io_fixture.h"
#include "tests/support/websocket_agent.h"

namespace zc::websocket {
namespace {

using test::answer;
using test::keyOf;
using test::kToken;
using test::readRequest;

// Passes everything on, noting every deadline set.
class DeadlineLog final : public test::ForwardingConnection {
 public:
  using ForwardingConnection::ForwardingConnection;

  void setReadDeadline(net::Deadline t) override {
    reads.push_back(t);
    ForwardingConnection::setReadDeadline(t);
  }
  void setWriteDeadline(net::Deadline t) override {
    writes.push_back(t);
    ForwardingConnection::setWriteDeadline(t);
  }

  // Kept in call order: the front is the first deadline set and the back is the one left in force.
  std::vector<net::Deadline> reads;
  std::vector<net::Deadline> writes;
};

class HandshakeTest : public test::IoFixture {};

TEST_F(HandshakeTest, ReadUpgradeJudgesTheResponseHead) {
  // The worked example of the WebSocket protocol.
  const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  // Pins acceptValue to a known pair first, since the cases below use this same value as the one
  // readUpgrade has to find.
  EXPECT_EQ(acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), accept);

  const std::string status = "HTTP/1.1 101 Switching Protocols\r\n";
  const auto acceptLine = [](const std::string& value) {
    return "Sec-WebSocket-Accept: " + value + "\r\n";
  };
  const auto repeat = [](int n, const std::string& line) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      out += line;
    }
    return out;
  };
  // `bytes` counts the whole line: 7 for the name and blank, 2 for the line end, the rest padding,
  // so 8192 gives 8183 letters. It must be at least 9, or the subtraction wraps around.
  const auto lineOf = [](std::size_t bytes) {
    return "X-Pad: " + std::string(bytes - 9, 'a') + "\r\n";
  };
  std::string oneOff = accept;
  oneOff[5] = 'Q';
  std::string otherCase = accept;
  // Base64 tells upper from lower case, so the value must match exactly although the header's name
  // may come in any case.
  std::transform(otherCase.begin(), otherCase.end(), otherCase.begin(), ::tolower);
  const std::error_code ok;
  const std::error_code tooLong = net::IoErrc::line_too_long;
  struct Case {
    const char* name;
    std::string response;
    std::error_code want;
  };
  // Where the accept header is repeated, the last one decides. The line limit counts the accept
  // header too: 62 fillers and it make 63, which pass, and one more filler makes 64, which fail.
  // In the last case the empty lines end in a lone line feed; they do not close the head but count
  // as header lines until the limit is hit.
  const std::vector<Case> cases = {
      {"the usual response",
       status + "Upgrade: websocket\r\nConnection: Upgrade\r\n" + acceptLine(accept) + "\r\n", ok},
      {"any reason phrase", "HTTP/1.1 101 Go Ahead\r\n" + acceptLine(accept) + "\r\n", ok},
      {"header name in any case", status + "SEC-WEBSOCKET-ACCEPT:" + accept + "\r\n\r\n", ok},
      {"blanks around the value", status + "sec-websocket-accept: \t" + accept + "\t \r\n\r\n", ok},
      {"Unicode spaces around the value",
       status + "Sec-WebSocket-Accept:\xC2\xA0" + accept + "\xE3\x80\x80\r\n\r\n", ok},
      {"one character differs", status + acceptLine(oneOff) + "\r\n", Error::bad_accept},
      {"differs in letter case only", status + acceptLine(otherCase) + "\r\n", Error::bad_accept},
      {"no accept header", status + "Upgrade: websocket\r\n\r\n", Error::no_accept},
      {"an empty accept header", status + "Sec-WebSocket-Accept:\r\n\r\n", Error::bad_accept},
      {"wrong, then right", status + acceptLine(oneOff) + acceptLine(accept) + "\r\n", ok},
      {"right, then wrong", status + acceptLine(accept) + acceptLine(oneOff) + "\r\n",
       Error::bad_accept},
      {"status 200", "HTTP/1.1 200 OK\r\n" + acceptLine(accept) + "\r\n", Error::bad_status},
      {"HTTP/1.0", "HTTP/1.0 101 Switching Protocols\r\n" + acceptLine(accept) + "\r\n",
       Error::bad_status},
      {"no space after the code", "HTTP/1.1 101\r\n" + acceptLine(accept) + "\r\n",
       Error::bad_status},
      {"63 header lines", status + repeat(62, "X-Filler: 1\r\n") + acceptLine(accept) + "\r\n", ok},
      {"64 header lines", status + repeat(63, "X-Filler: 1\r\n") + acceptLine(accept) + "\r\n",
       Error::too_many_header_lines},
      {"a header line of 8,192 bytes", status + lineOf(8192) + acceptLine(accept) + "\r\n", ok},
      {"a header line of 8,193 bytes", status + lineOf(8193) + acceptLine(accept) + "\r\n",
       tooLong},
      {"a status line over 8,192 bytes",
       "HTTP/1.1 101 " + std::string(8192, 'x') + "\r\n" + acceptLine(accept) + "\r\n", tooLong},
      {"lines ending in a lone line feed",
       "HTTP/1.1 101 OK\nSec-WebSocket-Accept: " + accept + "\n" + repeat(70, "\n"),
       Error::too_many_header_lines},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent's end stays open: every case ends by the response's own bytes.
    auto pair = connectionPair();
    auto agent = pair.first;
    net::BufferedReader r(pair.second);
    std::error_code ec;
    run([&]() -> asio::awaitable<void> {
      // The write ends before reading starts, so the pair has to hold a whole response unread; the
      // longest is about 8,300 bytes.
      co_await agent->write(asio::buffer(c.response));
      ec = co_await readUpgrade(r, accept);
    });
    EXPECT_EQ(ec, c.want) << ec.message();
  }
}

TEST_F(HandshakeTest, UpgradeSendsItsRequestAndHandsOverTheStreamWithoutADeadline) {
  // The Host header repeats the address as it was written: the port, the letter case and the
  // leading zero stay, and no port is added where none was given.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8080/console/", "127.0.0.1:8080"},
      {"https://agent.example/console/", "agent.example"},
      {"https://[::1]:9000/console/", "[::1]:9000"},
      {"http://LocalHost:0080/console/", "LocalHost:0080"},
  };
  std::set<std::string> keys;
  for (const auto& [prefix, host] : cases) {
    SCOPED_TRACE(prefix);
    const auto url = dial::parseGrant(prefix + kToken);
    ASSERT_TRUE(url.ok());
    auto pair = connectionPair();
    auto agent = pair.first;
    auto raw = std::make_shared<DeadlineLog>(pair.second);
    std::string request;
    std::string first;
    // Starts as an error, so an upgrade that gave no result cannot pass for a success.
    Result<net::ConnectionPtr> ws = Error::no_accept;
    run([&]() -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      // The agent needs a task of its own: upgrade waits for the answer while the agent waits for
      // the request, and one after the other they would block for good.
      net::spawnTask(ex, [&]() -> asio::awaitable<void> {
        request = co_await readRequest(*agent);
        // The first frame travels with the response.
        co_await agent->write(asio::buffer(answer(request) + "\x82\x05hello"));
      });
      ws = co_await upgrade(std::make_shared<net::StopContext>(ex), raw, url.value().hostPort,
                            url.value().path);
      if (ws) {
        // The frame came in the same write as the response, so the handshake may already have read
        // it along with the head. Those bytes must reach the new stream, or this read would wait
        // for data that has already come.
        first = co_await test::readExactly(*ws.value(), 5);
      }
    });
    ASSERT_TRUE(ws.ok());
    const auto key = keyOf(request);
    // A key is 16 bytes, 128 bits, in base64. 21 characters carry 126 of them and the 22nd the
    // last two, with its four low bits zero, which leaves A, Q, g or w; then comes the padding.
    EXPECT_TRUE(std::regex_match(key, std::regex("[A-Za-z0-9+/]{21}[AQgw]=="))) << key;
    keys.insert(key);
    // Compares the whole request, so an added, missing or reordered header fails as well.
    EXPECT_EQ(request, "GET /console/" + kToken + " HTTP/1.1\r\nHost: " + host +
                           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: " +
                           key + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(first, "hello");
    // Set for the handshake, cleared once it succeeded.
    for (const auto* set : {&raw->reads, &raw->writes}) {
      ASSERT_EQ(set->size(), 2u);
      EXPECT_NE(set->front(), net::kNoDeadline);
      EXPECT_EQ(set->back(), net::kNoDeadline);
    }
  }
  EXPECT_EQ(keys.size(), cases.size()) << "a fresh key for every handshake";
}

}  // namespace
}  // namespace zc::websocket
