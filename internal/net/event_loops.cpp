#include "internal/net/event_loops.h"

#include <algorithm>
#include <system_error>

#include <asio/executor_work_guard.hpp>

namespace zc::net {

// One thread runs each loop, so Asio may skip what only a shared loop needs; posting from
// other threads stays safe. Dropping every task is open to EventLoops alone.
class EventLoops::Loop : public asio::io_context {
 public:
  Loop() : asio::io_context(1) {}
  using asio::io_context::shutdown;
};

EventLoops::EventLoops(std::size_t count) {
  loops_.reserve(std::max<std::size_t>(count, 1));
  do {
    loops_.push_back(std::make_unique<Loop>());
  } while (loops_.size() < count);
}

asio::io_context& EventLoops::at(std::size_t loop) {
  return *loops_.at(loop);
}

EventLoops::~EventLoops() {
  stop();
  for (auto& thread : threads_) {
    thread.join();
  }
  for (auto& loop : loops_) {
    loop->shutdown();
  }
}

std::error_code EventLoops::run() {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> busy;
  busy.reserve(loops_.size());
  for (auto& loop : loops_) {
    busy.emplace_back(loop->get_executor());
  }
  std::error_code failed;
  try {
    for (std::size_t i = 1; i < loops_.size(); ++i) {
      threads_.emplace_back([loop = loops_[i].get()] { loop->run(); });
    }
  } catch (const std::system_error& e) {
    failed = e.code();
    stop();
  }
  if (!failed) {
    loops_.front()->run();
  }
  stop();
  for (auto& thread : threads_) {
    thread.join();
  }
  threads_.clear();
  return failed;
}

void EventLoops::stop() {
  for (auto& loop : loops_) {
    loop->stop();
  }
}

}  // namespace zc::net
