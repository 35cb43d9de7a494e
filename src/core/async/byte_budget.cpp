/*
 * Leases add to and subtract from one shared count, and a release that leaves the count below the
 * limit signals the producer waiting in wait_for_room().
 */
#include "core/async/byte_budget.h"

#include <utility>

namespace kav {

ByteBudget::Lease::Lease(Lease&& other) noexcept
    : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}

ByteBudget::Lease& ByteBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Without this, the bytes held so far would stay charged for good.
    give_back();
    state_ = std::move(other.state_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ByteBudget::Lease::~Lease() {
  give_back();
}

void ByteBudget::Lease::give_back() {
  auto state = std::exchange(state_, nullptr);
  if (!state) return;
  bool room;
  {
    std::lock_guard lock(state->mutex);
    state->charged -= std::exchange(bytes_, 0);
    // With limit 100 and 130 charged, returning 20 leaves 110 and wakes nobody; returning 30 more
    // leaves 80 and notifies.
    room = state->charged < state->limit;
  }
  // A wake-up that finds no waiter is stored; the waiter checks again in any case.
  if (room) state->room.notify();
}

ByteBudget::Lease ByteBudget::charge(std::size_t bytes) const {
  std::lock_guard lock(state_->mutex);
  state_->charged += bytes;
  return Lease(state_, bytes);
}

boost::asio::awaitable<void> ByteBudget::wait_for_room() const {
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->charged < state_->limit) co_return;
    }
    // The stored wake-up may predate newer charges, hence the loop.
    co_await state_->room.wait();
  }
}

std::size_t ByteBudget::charged() const {
  std::lock_guard lock(state_->mutex);
  return state_->charged;
}

}  // namespace kav
