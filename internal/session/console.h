// What every console kind shares: what the service opens it with, and its end, said once.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "internal/net/connection.h"
#include "internal/session/loop_load.h"
#include "internal/session/pacing.h"

namespace zc::session {

// Given by the service to each console it opens, of whatever kind; a kind takes what it uses.
struct ConsoleSetup {
  asio::any_io_executor ex;
  // Called once, as the console closes, so that the registry lets go of it.
  std::function<void()> forget;
  // Where the console's loop counts the output it carries.
  std::shared_ptr<OutputMeter> meter;
  ViewerLimits limits;
};

// A console's connection and its place in the registry, ended together and once.
class ConsoleEnd {
 public:
  explicit ConsoleEnd(std::function<void()> forget) : forget_(std::move(forget)) {}

  // Closes the console's connection `conn`, then lets the registry forget the console: the
  // connection is closed before the key may be opened anew, on another loop too. True only for
  // the call that ended it, which then ends the rest of its console.
  bool end(net::Connection& conn);
  bool ended() const { return ended_; }

 private:
  std::function<void()> forget_;
  bool ended_ = false;
};

}  // namespace zc::session
