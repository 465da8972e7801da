#include "internal/session/terminal/viewer_input.h"

#include <chrono>
#include <deque>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include "internal/base/error.h"
#include "internal/net/signal.h"
#include "internal/net/task.h"
#include "internal/session/terminal/read_sizes.h"

namespace zc::session {

namespace {

using namespace asio::experimental::awaitable_operators;

// The input reader stops reading ahead past this much.
constexpr std::size_t kReadAheadBytes = std::size_t{64} << 10;

// One viewer's input read but not yet written; only while there is some: an idle viewer holds
// none of this.
struct PendingInput {
  struct Piece {
    std::unique_ptr<std::byte[]> bytes;
    std::size_t size;
    std::span<const std::byte> view() const { return {bytes.get(), size}; }
  };

  explicit PendingInput(const asio::any_io_executor& ex) : progress(ex) {}

  // Oldest first; the front is being written while `writing`.
  std::deque<Piece> pieces;
  std::size_t queued = 0;
  bool writing = false;
  // A write to the console failed: nothing more of this viewer's input can reach it.
  bool failed = false;
  // Raised whenever a piece has left, so that a reader waiting for room looks again.
  net::Signal progress;
};

// Writes the pieces to the console, oldest first, until none is left or a write fails.
asio::awaitable<void> writePending(std::shared_ptr<PendingInput> input,
                                   std::shared_ptr<ConsoleInput> console) {
  while (!input->pieces.empty()) {
    const auto failed = co_await console->write(input->pieces.front().view());
    if (failed) {
      input->failed = true;
      input->pieces.clear();
      input->queued = 0;
    } else {
      input->pieces.pop_front();
      input->queued -= kInputReadBytes;
    }
    input->progress.raise();
  }
  input->writing = false;
}

// Waits until a piece has left; false when the console took none for kInputPatience.
asio::awaitable<bool> awaitProgress(PendingInput& input) {
  co_return co_await input.progress.wait(net::Clock::now() + kInputPatience);
}

// Waits until the input read so far has been written, or the console has taken none of it for
// kInputPatience.
asio::awaitable<void> deliverPending(PendingInput& input) {
  bool moving = true;
  while (input.writing && moving) {
    moving = co_await awaitProgress(input);
  }
}

}  // namespace

ConsoleInput::ConsoleInput(net::ConnectionPtr console, const asio::any_io_executor& ex)
    : console_(std::move(console)), writeMu_(ex) {}

asio::awaitable<std::error_code> ConsoleInput::write(std::span<const std::byte> bytes) {
  auto held = co_await writeMu_.lock();
  auto [n, ec] = co_await console_->write(asio::buffer(bytes.data(), bytes.size()));
  if (!ec && n != bytes.size()) {
    ec = make_error_code(net::IoErrc::short_write);
  }
  co_return ec;
}

asio::awaitable<void> relayInput(asio::any_io_executor ex, net::ConnectionPtr site,
                                 std::shared_ptr<ConsoleInput> console) {
  // Only while input is on its way to the console.
  std::shared_ptr<PendingInput> input;
  // Once the admin site has ended its stream (a close or a half-close), what is left in the
  // socket is finite: it is read and delivered under the same patience as what was read before.
  bool ended = false;
  for (;;) {
    if (input) {
      bool patient = true;
      while (input->writing && input->queued >= kReadAheadBytes && patient) {
        if (ended) {
          patient = co_await awaitProgress(*input);
          continue;
        }
        // Input held back leaves the viewer's end unread behind it: watch for the end itself
        // meanwhile, and only then, so that an idle viewer costs nothing.
        const auto woken = co_await (input->progress.wait() || site->waitPeerEnd());
        ended = woken.index() == 1;
      }
      if (!patient || input->failed) {
        co_return;
      }
      if (!input->writing) {
        input.reset();
      }
    }
    // Viewers are mostly idle: the read buffer is taken only once input is there. A read
    // goes on while the console write before it has not finished, so the viewer's end is
    // seen even when its console takes no input.
    auto in = co_await site->readWhenThere(kInputReadBytes);
    if (in.got.n > 0) {
      // Input that cannot reach the console lets the viewer go.
      if (console->closed() || (input && input->failed)) {
        break;
      }
      if (!input) {
        input = std::make_shared<PendingInput>(ex);
      }
      // Each piece holds a whole read buffer, however little it carries.
      input->queued += kInputReadBytes;
      input->pieces.push_back({std::move(in.bytes), in.got.n});
      if (!input->writing) {
        input->writing = true;
        net::spawnTask(ex, writePending(input, console));
      }
    }
    if (in.got.ec) {
      break;
    }
  }
  if (input) {
    co_await deliverPending(*input);
  }
}

}  // namespace zc::session
