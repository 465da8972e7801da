#include "internal/session/loops/loop_table.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zc::session {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<LoopTable> tableOf(std::size_t loops) {
  return std::make_shared<LoopTable>(std::make_shared<LoopLoads>(loops));
}

TEST(LoopTableTest, NewKeysGoToTheLoopWithFewestConsolesAndStayWhileHeld) {
  auto table = tableOf(3);
  std::vector<LoopTable::Hold> held;
  for (const auto* key : {"a", "b", "c", "d"}) {
    held.push_back(table->route(key));
  }
  // Ties go to the first loop, which accepts and so needs no hand-over.
  EXPECT_EQ(held[0].loop(), 0u);
  EXPECT_EQ(held[1].loop(), 1u);
  EXPECT_EQ(held[2].loop(), 2u);
  EXPECT_EQ(held[3].loop(), 0u);
  // A key with an entry goes where its entry says, whatever the load.
  auto again = table->route("c");
  EXPECT_EQ(again.loop(), 2u);
  // A console's own hold keeps the entry after every route is let go.
  {
    auto console = table->hold("c", 2);
    held[2] = table->route("x");
    again = table->route("x");
    EXPECT_EQ(table->placed("c"), 2u);
  }
  EXPECT_EQ(table->placed("c"), std::nullopt) << "no console and no hand-over: the entry goes";
  EXPECT_EQ(table->placed("x"), 1u);
  // Holds taken by a console on its own loop create the entry there.
  auto own = table->hold("y", 1);
  EXPECT_EQ(table->placed("y"), 1u);
}

TEST(LoopTableTest, ALoopThatCarriedMoreOutputLatelyIsBusierWhateverItsConsoleCount) {
  auto table = tableOf(2);
  const auto& loads = table->loads();
  auto idle1 = table->route("idle1");
  auto flood = table->route("flood");
  auto idle2 = table->route("idle2");
  ASSERT_EQ(idle1.loop(), 0u);
  ASSERT_EQ(flood.loop(), 1u);
  ASSERT_EQ(idle2.loop(), 0u);
  const auto sampleBoth = [&](std::chrono::seconds later) {
    for (std::size_t loop = 0; loop < 2; ++loop) {
      loads->sample(loop, LoopLoads::Clock::now() + later);
    }
  };
  // Loop 1 carries 50 MB in the next second; loop 0 a few bytes.
  loads->meter(1)->add(50'000'000);
  loads->meter(0)->add(100);
  sampleBoth(1s);
  auto next = table->route("next");
  EXPECT_EQ(next.loop(), 0u) << "two idle consoles weigh less than one flooding";
  // Output below the step between rates counts as none: the console count decides again.
  loads->meter(1)->add(100);
  sampleBoth(2s);
  auto quiet = table->route("quiet");
  EXPECT_EQ(quiet.loop(), 1u);
  // Once a loop's consoles have all closed, what they wrote counts no more.
  loads->meter(1)->add(50'000'000);
  sampleBoth(3s);
  flood.reset();
  quiet.reset();
  auto fresh = table->route("fresh");
  EXPECT_EQ(fresh.loop(), 1u);
}

}  // namespace
}  // namespace zc::session
