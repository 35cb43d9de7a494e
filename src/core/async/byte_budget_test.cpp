#include "core/async/byte_budget.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/async/runtime.h"
#include "core/async/task_handle.h"
#include "support/async_testing.h"

namespace kav {
namespace {

using namespace std::chrono_literals;

// The producer waits while the limit is charged and goes on once a lease is given back;
// leases move with their items and give back exactly once.
TEST(ByteBudgetTest, TheProducerWaitsUntilTheConsumerGivesBytesBack) {
  Runtime rt(2);
  const ByteBudget budget(100);
  auto first = budget.charge(60);
  testing::run_and_wait(rt.get_executor(), budget.wait_for_room());  // 60 of 100: at once
  ByteBudget::Lease second = budget.charge(60);  // an item in hand is charged past the limit
  EXPECT_EQ(budget.charged(), 120u);

  auto waiting = spawn_task(rt.get_executor(), budget.wait_for_room());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waiting.finished());
  ByteBudget::Lease moved = std::move(second);
  EXPECT_EQ(budget.charged(), 120u);
  first = ByteBudget::Lease();  // 60 given back: room again
  EXPECT_TRUE(testing::run_and_wait(rt.get_executor(), [&] { return waiting.join(); }));
  EXPECT_EQ(budget.charged(), 60u);
  { auto gone = std::move(moved); }
  EXPECT_EQ(budget.charged(), 0u);
}

TEST(ByteBudgetTest, ACancelledWaitEnds) {
  Runtime rt(2);
  const ByteBudget budget(10);
  auto held = budget.charge(10);
  auto waiting = spawn_task(rt.get_executor(), budget.wait_for_room());
  waiting.cancel();
  auto ended = testing::run_and_wait(rt.get_executor(), [&] { return waiting.join(); });
  EXPECT_FALSE(ended.has_value());
}

}  // namespace
}  // namespace kav
