/*
 * Appends blocks of pseudo-random bytes to a Scrollback and compares its copy with a reference
 * vector after each block, so an error shows at the append that causes it.
 */
#include "internal/session/terminal/scrollback.h"

#include <cstddef>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace zc::session {
namespace {

// The scrollback against a plain model: everything appended, cut to its last 65,536 bytes.
TEST(ScrollbackTest, KeepsExactlyTheLastBytesAppended) {
  // The sizes sit around the 65,536 limit: 65535 and then 2 pass it by one byte, so one old byte
  // goes, and 131077 is more than two full lengths in a single append.
  const std::vector<std::vector<std::size_t>> cases = {
      {},
      {100},
      {65535, 1},
      {65536},
      {65536, 1},
      {70000},
      {100, 70000},
      {65536, 65536},
      {30000, 30000, 30000},
      {40000, 40000, 40000, 40000},
      {65535, 2, 65534, 3},
      std::vector<std::size_t>(40, 4096),
      {1, 131077, 7},
  };
  // The fixed seed gives the same bytes in every run.
  std::minstd_rand bytes(7);
  for (const auto& appends : cases) {
    SCOPED_TRACE(::testing::PrintToString(appends));
    Scrollback scroll;
    std::vector<std::byte> model;
    for (const auto n : appends) {
      std::vector<std::byte> read(n);
      for (auto& b : read) {
        b = static_cast<std::byte>(bytes());
      }
      scroll.append(read);
      model.insert(model.end(), read.begin(), read.end());
      if (model.size() > kScrollbackBytes) {
        model.erase(model.begin(), model.end() - kScrollbackBytes);
      }
      EXPECT_TRUE(scroll.copy() == model);
    }
  }
}

}  // namespace
}  // namespace zc::session
