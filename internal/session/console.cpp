#include "internal/session/console.h"

#include <utility>

namespace zc::session {

bool ConsoleEnd::end(net::Connection& conn) {
  if (ended_) {
    return false;
  }
  ended_ = true;
  conn.close();
  if (auto forget = std::exchange(forget_, nullptr)) {
    forget();
  }
  return true;
}

}  // namespace zc::session
