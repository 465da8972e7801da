#include "internal/dial/agent.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/connect.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/host_name_verification.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/this_coro.hpp>

#include "internal/dial/dial.h"
#include "internal/dial/ip_literal.h"
#include "internal/net/open_guard.h"
#include "internal/net/stream_connection.h"

namespace zc::dial {
namespace {

using asio::ip::tcp;
using TlsStream = asio::ssl::stream<tcp::socket>;

// The system's trusted roots and TLS 1.2 at least; everything else is the library's default.
bool configureTls(asio::ssl::context& tls) {
  return loadTrustedRoots(tls.native_handle(), systemTrustedRootSources()) &&
         SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION) == 1;
}

// A directory lookup opens only files named by a certificate's hash, "3a1b2c3d.0": one of them
// in `dirs` (separated by ':') means the defaults hold roots that are yet to be loaded.
bool holdsHashLink(std::string_view dirs) {
  const auto isHashLink = [](std::string_view name) {
    const auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    return name.size() > 9 && name[8] == '.' &&
           std::all_of(name.begin(), name.begin() + 8, isHex) &&
           std::all_of(name.begin() + 9, name.end(), isDigit);
  };
  while (!dirs.empty()) {
    const auto colon = std::min(dirs.find(':'), dirs.size());
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dirs.substr(0, colon), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (isHashLink(it->path().filename().native())) {
        return true;
      }
    }
    dirs.remove_prefix(std::min(colon + 1, dirs.size()));
  }
  return false;
}

// The agent's certificate must chain to a trusted root and name `hostname`, which is also sent
// for server name indication.
bool verifyAs(TlsStream& stream, const std::string& hostname) {
  std::error_code ec;
  stream.set_verify_mode(asio::ssl::verify_peer, ec);
  if (!ec) {
    stream.set_verify_callback(asio::ssl::host_name_verification(hostname), ec);
  }
  if (ec) {
    return false;
  }
  // Server name indication carries names only, never an address literal.
  asio::ip::make_address(hostname, ec);
  return !ec || SSL_set_tlsext_host_name(stream.native_handle(), hostname.c_str()) == 1;
}

// "http" is allowed only to a loopback host, so that console traffic never crosses a network
// in the clear; a "localhost" that resolves elsewhere must not take it there.
std::vector<tcp::endpoint> usableEndpoints(const tcp::resolver::results_type& found,
                                           const Url& url) {
  std::vector<tcp::endpoint> out;
  for (const auto& entry : found) {
    if (url.scheme == "https" || isLoopbackAddress(entry.endpoint().address())) {
      out.push_back(entry.endpoint());
    }
  }
  return out;
}

// Resolves, connects and, for TLS, shakes hands, within kOpenTimeout and until `ctx` ends.
template <class Stream>
asio::awaitable<std::error_code> openStream(const net::StopContextPtr& ctx, Stream& stream,
                                            const Url& url, std::uint16_t port) {
  auto& socket = stream.lowest_layer();
  tcp::resolver resolver(stream.get_executor());
  net::OpenGuard guard(stream.get_executor(), ctx, kOpenTimeout, [&] {
    resolver.cancel();
    std::error_code ignored;
    socket.close(ignored);
  });
  // The guard may fire just as a step completes; what it closed must not be reopened.
  const auto cut = [&](std::error_code ec) -> std::error_code {
    if (!ec && (guard.expired() || (ctx && ctx->ended()))) {
      return asio::error::operation_aborted;
    }
    return ec;
  };
  auto [resolved, found] = co_await resolver.async_resolve(
      url.hostname, std::to_string(port), tcp::resolver::numeric_service, net::use_nothrow);
  if (auto ec = cut(resolved)) {
    co_return ec;
  }
  const auto endpoints = usableEndpoints(found, url);
  if (endpoints.empty()) {
    co_return Errc::console_not_open;
  }
  auto [connected, peer] = co_await asio::async_connect(socket, endpoints, net::use_nothrow);
  if (auto ec = cut(connected)) {
    co_return ec;
  }
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    auto [shaken] = co_await stream.async_handshake(TlsStream::client, net::use_nothrow);
    if (auto ec = cut(shaken)) {
      co_return ec;
    }
  }
  co_return std::error_code{};
}

}  // namespace

TrustedRootSources systemTrustedRootSources() {
  const bool chosen = std::getenv(X509_get_default_cert_file_env()) != nullptr ||
                      std::getenv(X509_get_default_cert_dir_env()) != nullptr;
  return {
      .defaultsChosen = chosen,
      .defaultDir = X509_get_default_cert_dir(),
      .fallbackFile = "/etc/ssl/cert.pem",
      .fallbackDir = "/etc/ssl/certs",
  };
}

bool loadTrustedRoots(SSL_CTX* tls, const TrustedRootSources& sources) {
  if (SSL_CTX_set_default_verify_paths(tls) != 1) {
    return false;
  }
  // The default file's roots are in the store by now; the directory's are not.
  const auto* loaded = X509_STORE_get0_objects(SSL_CTX_get_cert_store(tls));
  if (sources.defaultsChosen || sk_X509_OBJECT_num(loaded) > 0 ||
      holdsHashLink(sources.defaultDir)) {
    return true;
  }
  std::error_code ec;
  if (std::filesystem::is_regular_file(sources.fallbackFile, ec)) {
    SSL_CTX_load_verify_locations(tls, sources.fallbackFile.c_str(), nullptr);
  }
  if (std::filesystem::is_directory(sources.fallbackDir, ec)) {
    SSL_CTX_load_verify_locations(tls, nullptr, sources.fallbackDir.c_str());
  }
  // A bundle that failed to load leaves its reasons queued, where a later call would find them.
  ERR_clear_error();
  return true;
}

std::optional<std::uint16_t> agentPort(const Url& url) {
  if (url.port.empty()) {
    return url.scheme == "https" ? 443 : 80;
  }
  unsigned long value = 0;
  const auto* end = url.port.data() + url.port.size();
  const auto [last, ec] = std::from_chars(url.port.data(), end, value);
  if (ec != std::errc{} || last != end || value < 1 || value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

asio::awaitable<Result<net::ConnectionPtr>> dialAgent(net::StopContextPtr ctx, const Url& url) {
  const auto port = agentPort(url);
  if (!port) {
    co_return Errc::console_not_open;
  }
  if (ctx && ctx->ended()) {
    co_return asio::error::operation_aborted;
  }
  const auto ex = co_await asio::this_coro::executor;
  if (url.scheme != "https") {
    tcp::socket socket(ex);
    if (auto ec = co_await openStream(ctx, socket, url, *port)) {
      co_return ec;
    }
    co_return net::makeConnection(std::move(socket));
  }
  // The stream's session keeps the context's trust store alive after this frame ends.
  asio::ssl::context tls(asio::ssl::context::tls_client);
  if (!configureTls(tls)) {
    co_return Errc::console_not_open;
  }
  TlsStream stream(ex, tls);
  if (!verifyAs(stream, url.hostname)) {
    co_return Errc::console_not_open;
  }
  if (auto ec = co_await openStream(ctx, stream, url, *port)) {
    co_return ec;
  }
  co_return net::makeConnection(std::move(stream));
}

}  // namespace zc::dial
