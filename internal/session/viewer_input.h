// What a terminal viewer has typed that is still on its way to the console.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <span>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>

namespace zc::session {

// Input is read ahead of a console write that has not finished, so that a viewer that leaves
// while its console does not take input is still seen to leave. Read ahead is bounded; an
// idle viewer holds none of this.
struct ViewerInput {
  // The viewer's input reader stops reading ahead past this much.
  static constexpr std::size_t kReadAheadBytes = std::size_t{64} << 10;

  struct Piece {
    std::unique_ptr<std::byte[]> bytes;
    std::size_t size;
    std::span<const std::byte> view() const { return {bytes.get(), size}; }
  };

  explicit ViewerInput(const asio::any_io_executor& ex)
      : progress(ex, asio::steady_timer::time_point::max()) {}

  // Oldest first; the front is being written while `writing`.
  std::deque<Piece> pieces;
  std::size_t queued = 0;
  bool writing = false;
  // A write to the console failed: nothing more of this viewer's input can reach it.
  bool failed = false;
  // Cancelled whenever a piece has left, so that a reader waiting for room looks again.
  asio::steady_timer progress;
};

}  // namespace zc::session
