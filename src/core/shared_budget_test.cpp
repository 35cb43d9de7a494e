#include "core/shared_budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kav {
namespace {

TEST(SharedBudget, TakesWhatFitsAndNeverMoreFromAnyNumberOfThreads) {
  SharedBudget budget(100);
  EXPECT_TRUE(budget.try_take(60));
  EXPECT_FALSE(budget.try_take(41));
  EXPECT_TRUE(budget.try_take(40));
  EXPECT_FALSE(budget.try_take(1));
  budget.give_back(100);
  EXPECT_EQ(budget.taken(), 0u);
  // As much as fits, but never less than asked for at least.
  EXPECT_EQ(budget.take_up_to(10, 70), 70u);
  EXPECT_EQ(budget.take_up_to(10, 70), 30u);
  EXPECT_EQ(budget.take_up_to(1, 70), 0u);
  budget.give_back(100);

  // Holders on eight threads taking and giving back at once never pass the limit together.
  SharedBudget shared(1000);
  std::atomic<std::size_t> most{0};
  std::vector<std::thread> holders;
  for (int t = 0; t < 8; ++t) {
    holders.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (!shared.try_take(300)) continue;
        std::size_t now = shared.taken();
        std::size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        shared.give_back(300);
      }
    });
  }
  for (auto& h : holders) h.join();
  EXPECT_LE(most.load(), 1000u);
  EXPECT_EQ(shared.taken(), 0u);
}

}  // namespace
}  // namespace kav
