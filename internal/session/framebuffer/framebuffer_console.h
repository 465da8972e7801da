// A framebuffer console: one RFB handshake with its server, whose ServerInit then answers the
// handshake of every viewer. Nothing else flows either way; the server is only watched for its
// end. It stays open when its last viewer leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "internal/base/error.h"
#include "internal/net/connection.h"
#include "internal/net/stop_context.h"
#include "internal/session/console.h"
#include "internal/session/held.h"
#include "internal/session/membership.h"

namespace zc::session {

class FramebufferConsole : public std::enable_shared_from_this<FramebufferConsole> {
 public:
  // What a join refuses a request with that names no console.
  static constexpr Errc kRefused = Errc::not_a_framebuffer;

  // Performs the client side of the handshake with the server behind `server` (which the end
  // of `ctx` cuts short); the console opened stores the ServerInit it gave. On failure the
  // connection is closed.
  static asio::awaitable<Result<std::shared_ptr<FramebufferConsole>>>
  open(ConsoleSetup setup, net::StopContextPtr ctx, net::ConnectionPtr server);

  // `conn` has completed the client side of the handshake, which gave `serverInit`.
  FramebufferConsole(ConsoleSetup setup, net::ConnectionPtr conn,
                     std::vector<std::byte> serverInit);

  // Joins `site` as viewer `number`: sends it the ProtocolVersion and starts its reader, which
  // performs the rest of the handshake and then drains it. On error (the write's own) the
  // viewer is out again.
  // The first join starts the watch of the server.
  asio::awaitable<std::error_code> join(std::uint64_t number, net::ConnectionPtr site);

  // Joins `site` as viewer `number`, which finished its handshake with an earlier image of the
  // broker: only its input is drained.
  void rejoin(std::uint64_t number, net::ConnectionPtr site);
  // Lets go of the console and of its viewers past their handshake for another image of the
  // broker, as `key`; only while no loop runs. A viewer inside its handshake closes with the
  // loop, as at a restart. Nothing when the console has ended.
  std::optional<HeldConsole> hand(std::string key);

  // Whether the console has ended.
  bool closed() const { return end_.ended(); }
  // Seen by tests, for what they check of who is still its viewer: each viewer's number, and
  // whether it has received the ProtocolVersion.
  const std::unordered_map<std::uint64_t, bool>& viewers() const { return viewers_; }

 private:
  friend class Membership<FramebufferConsole>;
  using Member = Membership<FramebufferConsole>;

  // The one way out. A console stays open without viewers, except that one left empty by a
  // viewer that never received the ProtocolVersion is closed: its server may be what failed.
  void leave(std::uint64_t number);
  // Closes the console connection once and leaves the registry; the viewers stay connected.
  void close();
  // Reads and drops whatever the server sends, until its end; then closes the console.
  asio::awaitable<void> watchServer();
  // Watches the server, from the first join on.
  void watch();
  // The server side of the handshake with one viewer, unless `greeted` says it is done, then
  // its input drained.
  asio::awaitable<void> readViewer(Member member, net::ConnectionPtr site, bool greeted);

  asio::any_io_executor ex_;
  const net::ConnectionPtr conn_;
  const std::vector<std::byte> serverInit_;
  ConsoleEnd end_;
  std::unordered_map<std::uint64_t, bool> viewers_;
  // The viewers past their handshake, whose connections can cross.
  std::unordered_map<std::uint64_t, net::ConnectionPtr> greeted_;
  bool watching_ = false;
};

}  // namespace zc::session
