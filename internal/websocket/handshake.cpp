/*
 * Opens a WebSocket connection over an already connected transport. upgrade draws a random key,
 * computes the answer it expects with acceptValue, sends the GET request and lets readUpgrade
 * check the reply against that answer. Bytes the buffered reader took past the blank line go on
 * into the new Stream, so frames sent right behind the response are kept. One deadline covers the
 * whole exchange.
 */
#include "internal/websocket/handshake.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>

#include <asio/this_coro.hpp>

#include "internal/base/ascii.h"
#include "internal/base/white_space.h"
#include "internal/net/io.h"
#include "internal/websocket/error.h"
#include "internal/websocket/stream.h"

namespace zc::websocket {
namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kStatusPrefix = "HTTP/1.1 101 ";
constexpr std::string_view kAcceptHeader = "sec-websocket-accept:";
constexpr std::size_t kKeyBytes = 16;

std::string base64(std::span<const unsigned char> bytes) {
  // Four characters for every 3 bytes begun, plus one for the NUL that EVP_EncodeBlock writes: 16
  // bytes need 25, of which 24 remain after the resize.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

}  // namespace

asio::awaitable<Result<net::ConnectionPtr>> upgrade(net::StopContextPtr ctx, net::ConnectionPtr raw,
                                                    std::string_view host,
                                                    std::string_view target) {
  // A stop closes the connection, which fails whatever read or write of the handshake is
  // pending. Dropping the watch on the way out, whichever way, ends the watching.
  net::StopContext::Watch watch;
  if (ctx) {
    watch = ctx->onEnd([raw] { raw->close(); });
  }
  // Set before the first write and cleared only on success; after a failure raw still has this
  // deadline.
  raw->setDeadline(net::Clock::now() + kUpgradeTimeout);
  std::array<unsigned char, kKeyBytes> nonce;
  if (RAND_bytes(nonce.data(), nonce.size()) != 1) {
    co_return Error::no_random_bytes;
  }
  const std::string key = base64(nonce);
  const std::string accept = acceptValue(key);
  // An empty value means the digest failed; stopping here sends nothing to the agent.
  if (accept.empty()) {
    co_return Error::no_digest;
  }
  const std::string request = "GET " + std::string(target) +
                              " HTTP/1.1\r\nHost: " + std::string(host) +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: " +
                              key + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (auto ec = co_await net::writeAll(*raw, asio::buffer(request))) {
    co_return ec;
  }
  net::BufferedReader r(raw);
  if (auto ec = co_await readUpgrade(r, accept)) {
    co_return ec;
  }
  raw->setDeadline(net::kNoDeadline);
  // Apart from the return: g++ 12 mishandles the temporaries of a full expression that also
  // suspends.
  const auto ex = co_await asio::this_coro::executor;
  co_return std::make_shared<Stream>(ex, raw, std::move(r).rest());
}

asio::awaitable<std::error_code> readUpgrade(net::BufferedReader& r, std::string_view accept) {
  auto status = co_await r.readLine(kMaxHeaderLineBytes);
  if (!status) {
    co_return status.error();
  }
  if (!status.value().starts_with(kStatusPrefix)) {
    co_return Error::bad_status;
  }
  // The last accept header counts.
  std::optional<std::string> got;
  // The blank line uses one of the 64 passes, so at most 63 header lines can precede it.
  for (int i = 0; i < kMaxHeaderLines; ++i) {
    auto line = co_await r.readLine(kMaxHeaderLineBytes);
    if (!line) {
      co_return line.error();
    }
    std::string_view text = line.value();
    if (text == "\r\n") {
      // An accept header with an empty value still sets got, so against upgrade's non-empty accept
      // it ends as bad_accept, not no_accept.
      if (!got) {
        co_return Error::no_accept;
      }
      // Base64 is case-sensitive, so the values are compared exactly.
      co_return *got == accept ? std::error_code{} : make_error_code(Error::bad_accept);
    }
    // Header names are ASCII, in any letter case.
    if (base::startsWithNoCase(text, kAcceptHeader)) {
      while (text.ends_with('\r') || text.ends_with('\n')) {
        text.remove_suffix(1);
      }
      // got owns its text, because the view points into line, which is gone after this pass.
      got = base::trimWhiteSpace(text.substr(kAcceptHeader.size()));
    }
  }
  co_return Error::too_many_header_lines;
}

std::string acceptValue(std::string_view key) {
  std::string text(key);
  text += kGuid;
  // Sized for the largest digest; SHA-1 sets size to 20, which becomes 28 Base64 characters.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha1(), nullptr) != 1) {
    return {};
  }
  return base64(std::span(digest.data(), size));
}

}  // namespace zc::websocket
