// What every fuzz target shares: a check that stops the run with a finding, the input cut into
// the pieces a peer sends, and running one coroutine on a loop of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace zc::fuzz {

// A broken promise is a finding: say which, and abort so that libFuzzer keeps the input.
#define ZC_CHECK(cond)                                                                             \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                \
      std::abort();                                                                                \
    }                                                                                              \
  } while (false)

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input as a peer's bytes in pieces: the first byte says how many of the bytes after it
// (at most 7) are piece sizes, each 1 to 256 (0 stands for 256); the rest is the stream, cut
// into pieces of those sizes in turn, or left whole when there are none.
struct Pieces {
  std::string stream;
  std::vector<std::string> pieces;
};

inline Pieces cutInput(std::string_view data) {
  Pieces out;
  if (data.empty()) {
    return out;
  }
  const std::size_t count =
      std::min<std::size_t>(static_cast<unsigned char>(data[0]) % 8, data.size() - 1);
  std::vector<std::size_t> sizes;
  for (std::size_t i = 1; i <= count; ++i) {
    const auto size = static_cast<unsigned char>(data[i]);
    sizes.push_back(size == 0 ? 256 : size);
  }
  out.stream = std::string(data.substr(1 + count));
  std::string_view rest = out.stream;
  for (std::size_t i = 0; !rest.empty(); ++i) {
    const auto size = sizes.empty() ? rest.size() : std::min(sizes[i % sizes.size()], rest.size());
    out.pieces.emplace_back(rest.substr(0, size));
    rest.remove_prefix(size);
  }
  return out;
}

// Starts `task` on `io`; its result lands in `result` once it ends.
template <class T>
void spawnInto(asio::io_context& io, asio::awaitable<T> task, std::optional<T>& result) {
  asio::co_spawn(
      io,
      [](asio::awaitable<T> t, std::optional<T>& out) -> asio::awaitable<void> {
        out.emplace(co_await std::move(t));
      }(std::move(task), result),
      [](std::exception_ptr e) {
        if (e) {
          std::terminate();
        }
      });
}

// One loop for every input of a run: making a loop costs more than most inputs.
inline asio::io_context& loop() {
  static asio::io_context io;
  io.restart();
  return io;
}

// Runs `task` to its end on the loop and gives its result.
template <class T> T runTask(asio::awaitable<T> task) {
  auto& io = loop();
  std::optional<T> result;
  spawnInto(io, std::move(task), result);
  io.run();
  ZC_CHECK(result.has_value());
  return std::move(*result);
}

}  // namespace zc::fuzz
