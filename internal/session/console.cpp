#include "internal/session/console.h"

#include <utility>

namespace zc::session {

bool ConsoleEnd::end() {
  if (ended_) {
    return false;
  }
  ended_ = true;
  conn_->close();
  // Called once: the registry's entry may belong to a newer console of the key afterwards.
  if (auto forget = std::exchange(forget_, nullptr)) {
    forget();
  }
  return true;
}

}  // namespace zc::session
