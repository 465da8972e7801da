// What the broker accepts admin-site connections from.
#pragma once

#include <cerrno>
#include <memory>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>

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

// Whether a failed accept says only that the process is short of something that comes free
// again (descriptors, buffers) or that one connection went before it was taken: then the
// listener still works, and accepting again a little later succeeds.
inline bool acceptMayRecover(std::error_code ec) {
  // Asio reports system errors in a category of its own, which matches no std::errc.
  if (ec.category() != asio::error::get_system_category() &&
      ec.category() != std::system_category() && ec.category() != std::generic_category()) {
    return false;
  }
  switch (ec.value()) {
  case EMFILE:
  case ENFILE:
  case ENOBUFS:
  case ENOMEM:
  case ECONNABORTED:
    return true;
  default:
    return false;
  }
}

}  // namespace zc::net
