// What the broker accepts admin-site connections from.
#pragma once

#include <memory>
#include <system_error>

#include <asio/awaitable.hpp>

#include "internal/base/error.h"
#include "internal/net/connection.h"

namespace zc::net {

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection, or fails (always, once closed).
  virtual asio::awaitable<Result<ConnectionPtr>> accept() = 0;
  // Makes a waiting accept and every later one fail; closing twice is harmless.
  virtual std::error_code close() = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace zc::net
