#include "core/shared_budget.h"

#include <algorithm>

namespace kav {

bool SharedBudget::try_take(std::size_t amount) {
  return take_up_to(amount, amount) == amount;
}

std::size_t SharedBudget::take_up_to(std::size_t least, std::size_t most) {
  std::size_t taken = taken_.load();
  std::size_t amount = 0;
  do {
    const std::size_t free = limit_ - taken;
    if (least > free) return 0;
    amount = std::min(most, free);
  } while (!taken_.compare_exchange_weak(taken, taken + amount));
  return amount;
}

void SharedBudget::give_back(std::size_t amount) {
  taken_.fetch_sub(amount);
}

}  // namespace kav
