// What every console kind shares: the kinds an admission line names and the key they give a
// console, the shape of a kind, what the service opens a console with, and its end, said once.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "internal/base/error.h"
#include "internal/net/connection.h"
#include "internal/net/stop_context.h"
#include "internal/session/held.h"
#include "internal/session/loops/loop_load.h"

namespace zc::session {

// What an admission line names. The kind is part of a console's key, so a jail and a terminal
// of one scope and name are two consoles.
enum class ConsoleKind { terminal, jail, container, frame };

// The word of the admission line for `kind`.
std::string_view kindName(ConsoleKind kind);
// The kind a word names, exactly, case included; nothing for any other word.
std::optional<ConsoleKind> parseKind(std::string_view word);
// Kind, a zero byte, scope, a zero byte, name: different kinds never share a key, and a scope
// holding zero bytes is told apart by its length.
std::string resourceKey(ConsoleKind kind, std::string_view scope, std::string_view name);

// What a console's viewers may cost the others, for a kind that paces its output to them.
struct ViewerLimits {
  // The console reader waits while a viewer it waits for owes more than this.
  std::size_t highWater = std::size_t{256} << 10;
  // A viewer above the mark that takes less than `floor` within `window` has stalled. Bursts,
  // pauses of a second and a slow start all take more than that; a viewer that takes nothing
  // is found within the window.
  std::chrono::milliseconds window{2000};
  std::size_t floor = std::size_t{256} << 10;
  // A stalled viewer that owes more than this (64 scrollbacks) has fallen too far behind.
  std::size_t queueLimit = std::size_t{4} << 20;
};

// Given by the service to each console it opens, of whatever kind; a kind takes what it uses.
struct ConsoleSetup {
  asio::any_io_executor ex;
  // Called once, as the console closes, so that the registry lets go of it.
  std::function<void()> forget;
  // Where the console's loop counts the output it carries.
  std::shared_ptr<OutputMeter> meter;
  ViewerLimits limits;
};

// Takes back the connection of a console an earlier image of the broker handed over: its
// socket `fd`, and what its connection carried beyond it (see Connection::handOver).
using Reopen = std::function<Result<net::ConnectionPtr>(const asio::any_io_executor& ex, int fd,
                                                        std::string_view carried)>;

// A console's connection and its place in the registry, ended together and once.
class ConsoleEnd {
 public:
  explicit ConsoleEnd(std::function<void()> forget) : forget_(std::move(forget)) {}

  // Closes the console's connection `conn`, then lets the registry forget the console: the
  // connection is closed before the key may be opened anew, on another loop too. True only for
  // the call that ended it, which then ends the rest of its console.
  bool end(net::Connection& conn);
  bool ended() const { return ended_; }
  // Lets go of the console's connection `conn` for another image of the broker: the held
  // console's key and descriptor, for the kind to fill in; nothing when the console has ended
  // or its connection cannot cross.
  std::optional<HeldConsole> handOver(net::Connection& conn, std::string key) const;

 private:
  std::function<void()> forget_;
  bool ended_ = false;
};

// The shape of a console kind. `open` makes a console of the kind over a dialed connection, or
// fails; `join` adds an admin-site connection to it as viewer `number`, or refuses it; a request
// that names no console of the kind is refused with `kRefused`. A console ends once, through its
// ConsoleEnd, and says so with `closed`. A new kind is a class of this shape, one alternative
// of the service's OpenConsole and one case of its join.
template <class Kind>
concept ConsoleShape = requires(ConsoleSetup setup, net::StopContextPtr ctx,
                                net::ConnectionPtr conn, std::uint64_t number, Kind& console) {
  { Kind::kRefused } -> std::convertible_to<Errc>;
  {
    Kind::open(std::move(setup), ctx, conn)
    } -> std::same_as<asio::awaitable<Result<std::shared_ptr<Kind>>>>;
  { console.join(number, conn) } -> std::same_as<asio::awaitable<std::error_code>>;
  { console.closed() } -> std::same_as<bool>;
};

}  // namespace zc::session
