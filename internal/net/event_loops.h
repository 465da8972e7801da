// The broker's event loops: one per core it may use, each run by a thread of its own. A
// console and everything of it lives on one loop; only a connection's hand-over crosses them.
#pragma once

#include <cstddef>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

namespace zc::net {

class EventLoops {
 public:
  explicit EventLoops(std::size_t count);
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;
  // Stops and joins the loops if they still run; then drops every task of every loop before
  // any loop is destroyed, since a task of one loop may hold objects of another.
  ~EventLoops();

  std::size_t size() const { return loops_.size(); }
  asio::io_context& at(std::size_t loop);
  asio::any_io_executor executor(std::size_t loop) { return at(loop).get_executor(); }

  // Runs loop 0 on the calling thread and every other loop on a thread of its own, idle or
  // not, until stop(); returns once all have stopped. Fails only if a thread cannot be had,
  // and then runs none.
  std::error_code run();
  // Makes every loop stop; from any thread.
  void stop();

 private:
  class Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
};

}  // namespace zc::net
