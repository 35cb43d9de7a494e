#pragma once

// A bound that several holders share: what a peer can make one connection or one viewer
// hold, whatever number of tracks or queues it spreads it over. A holder takes an amount
// before it holds it and gives it back when it lets go. Safe from any thread.

#include <atomic>
#include <cstddef>

namespace kav {

class SharedBudget {
 public:
  explicit SharedBudget(std::size_t limit) : limit_(limit) {}
  SharedBudget(const SharedBudget&) = delete;
  SharedBudget& operator=(const SharedBudget&) = delete;

  // Takes `amount` when it fits beside what is taken; false (and nothing taken) otherwise.
  bool try_take(std::size_t amount);
  // Takes as much as fits of `most`, at least `least`: the amount taken, 0 when not even
  // `least` fits.
  std::size_t take_up_to(std::size_t least, std::size_t most);
  void give_back(std::size_t amount);

  std::size_t taken() const { return taken_.load(); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> taken_{0};
};

}  // namespace kav
