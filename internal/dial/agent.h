// Reaching a remote console agent: the TCP or TLS dial that the WebSocket handshake then runs
// over.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <openssl/ossl_typ.h>

#include <asio/awaitable.hpp>

#include "internal/base/error.h"
#include "internal/dial/url.h"
#include "internal/net/connection.h"
#include "internal/net/stop_context.h"

namespace zc::dial {

// The port of an agent URL: its own, else 443 for "https" and 80 for "http"; nullopt when it
// is not a number from 1 to 65535.
std::optional<std::uint16_t> agentPort(const Url& url);

// Where an https dial takes its trusted roots. The library's defaults come first; a library
// built for another layout (OpenSSL from FreeBSD's ports looks under /usr/local/openssl) may
// find none there, and then the host's own store is loaded as well, unless SSL_CERT_FILE or
// SSL_CERT_DIR chose the defaults.
struct TrustedRootSources {
  // Set when the environment named the defaults: they are then taken alone.
  bool defaultsChosen = false;
  // The library's default directory (a list separated by ':'): its roots reach the store only
  // when a verification looks them up, so what it holds is judged by its hash links.
  std::string defaultDir;
  std::string fallbackFile;
  std::string fallbackDir;
};

// This process's sources: its environment, its library, and FreeBSD's /etc/ssl/cert.pem and
// /etc/ssl/certs as the fallback.
TrustedRootSources systemTrustedRootSources();

// Loads the library's default roots into `tls` and, when they hold none and were not chosen,
// the fallback file and directory that exist. False only when the defaults cannot be set up;
// a fallback that fails to load is passed over.
bool loadTrustedRoots(SSL_CTX* tls, const TrustedRootSources& sources);

// Connects to the agent: TCP for "http", TLS 1.2 or later for "https", verified against the
// system's trusted roots and the URL's host name. Resolving, connecting and the TLS handshake
// have kOpenTimeout together, and the end of `ctx` cuts them short. An "http" agent is only
// ever reached at a loopback address. Nothing stays open on failure.
asio::awaitable<Result<net::ConnectionPtr>> dialAgent(net::StopContextPtr ctx, const Url& url);

}  // namespace zc::dial
