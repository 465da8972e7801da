// A service whose loop table knows no loop but its own, for tests of a single loop.
#pragma once

#include <memory>
#include <utility>

#include <asio/any_io_executor.hpp>

#include "internal/session/loops/loop_table.h"
#include "internal/session/service.h"

namespace zc::test {

inline std::shared_ptr<session::Service> loneService(asio::any_io_executor ex, session::Dial dial,
                                                     const session::ViewerLimits& limits = {}) {
  auto table =
      std::make_shared<session::LoopTable>(std::make_shared<session::LoopLoads>(std::size_t{1}));
  return std::make_shared<session::Service>(std::move(ex), std::move(dial), limits,
                                            std::move(table), 0);
}

}  // namespace zc::test
