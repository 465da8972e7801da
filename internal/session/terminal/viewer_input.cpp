#include "internal/session/terminal/viewer_input.h"

#include <chrono>
#include <cstring>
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

}  // namespace

struct PendingInput {
  explicit PendingInput(const asio::any_io_executor& ex) : progress(ex) {}

  // Each read counts a whole read buffer, however little it carries.
  std::size_t queued = 0;
  // A write to the console failed: nothing more of this viewer's input can reach it.
  bool failed = false;
  // Raised whenever a read of the viewer's has left, so that a reader waiting for room looks
  // again.
  net::Signal progress;
};

namespace {

// Waits until a read has left; false when the console took none for kInputPatience.
asio::awaitable<bool> awaitProgress(PendingInput& input) {
  co_return co_await input.progress.wait(net::Clock::now() + kInputPatience);
}

// Waits until the input read so far has been written, or the console has taken none of it for
// kInputPatience.
asio::awaitable<void> deliverPending(PendingInput& input) {
  bool moving = true;
  while (input.queued > 0 && moving) {
    moving = co_await awaitProgress(input);
  }
}

}  // namespace

ConsoleInput::ConsoleInput(net::ConnectionPtr console, asio::any_io_executor ex)
    : console_(std::move(console)), ex_(std::move(ex)) {}

void ConsoleInput::push(std::shared_ptr<PendingInput> owner, std::unique_ptr<std::byte[]> bytes,
                        std::size_t size) {
  queue_.push_back({std::move(owner), std::move(bytes), size});
  if (!writing_) {
    writing_ = true;
    net::spawnTask(ex_, writeQueued(shared_from_this()));
  }
}

void ConsoleInput::resume(const std::string& bytes) {
  if (bytes.empty()) {
    return;
  }
  std::unique_ptr<std::byte[]> copy(new std::byte[bytes.size()]);
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  push(nullptr, std::move(copy), bytes.size());
}

std::string ConsoleInput::held() const {
  std::string out;
  for (std::size_t i = 0; i < queue_.size(); ++i) {
    const auto skip = i == 0 ? frontWritten_ : 0;
    out.append(reinterpret_cast<const char*>(queue_[i].bytes.get()) + skip, queue_[i].size - skip);
  }
  return out;
}

asio::awaitable<void> ConsoleInput::writeQueued(std::shared_ptr<ConsoleInput> self) {
  auto& queue = self->queue_;
  while (!queue.empty()) {
    const std::span<const std::byte> read(queue.front().bytes.get(), queue.front().size);
    const auto failed = co_await self->console_->writeFrom(read, self->frontWritten_);
    self->frontWritten_ = 0;
    if (failed) {
      for (const auto& queued : queue) {
        if (queued.owner) {
          queued.owner->failed = true;
          queued.owner->queued = 0;
          queued.owner->progress.raise();
        }
      }
      queue.clear();
      break;
    }
    const auto owner = std::move(queue.front().owner);
    queue.pop_front();
    if (owner) {
      owner->queued -= kInputReadBytes;
      owner->progress.raise();
    }
  }
  self->writing_ = false;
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
      while (input->queued >= kReadAheadBytes && patient) {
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
      if (input->queued == 0) {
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
      input->queued += kInputReadBytes;
      console->push(input, std::move(in.bytes), in.got.n);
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
