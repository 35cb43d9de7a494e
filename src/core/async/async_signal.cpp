/*
 * Wake-ups are handed over in two steps under one mutex. A waiter is first marked woken, by
 * start() using up the permit or by notify() popping the queue, and a finaliser is posted to its
 * executor. Only finalize() then decides between success and abort, so cancel() can still step in
 * between.
 */
#include "core/async/async_signal.h"

#include <utility>

namespace kav {

using Phase = detail::Waiter<AsyncSignal::Signature>::Phase;

AsyncSignal::AsyncSignal() : state_(std::make_shared<State>()) {}

void AsyncSignal::notify() {
  state_->notify();
}

bool AsyncSignal::try_wait() {
  std::lock_guard lock(state_->mutex);
  return std::exchange(state_->permit, false);
}

void AsyncSignal::State::start(const WaiterPtr& waiter) {
  {
    std::lock_guard lock(mutex);
    if (!permit) {
      waiters.push_back(waiter);
      return;
    }
    // A permit is stored only while the queue is empty, so taking it here overtakes nobody.
    permit = false;
    waiter->phase = Phase::woken;
  }
  waiter->post([self = shared_from_this(), waiter] { self->finalize(waiter); });
}

void AsyncSignal::State::notify() {
  WaiterPtr next;
  {
    std::lock_guard lock(mutex);
    next = waiters.pop_front();
    if (!next) {
      permit = true;
      return;
    }
    next->phase = Phase::woken;
  }
  next->post([self = shared_from_this(), next] { self->finalize(next); });
}

void AsyncSignal::State::finalize(const WaiterPtr& waiter) {
  bool cancelled;
  {
    std::lock_guard lock(mutex);
    waiter->phase = Phase::done;
    // Read together with the move to done: a later cancel() finds done and changes nothing.
    cancelled = waiter->cancelled;
  }
  if (cancelled) {
    notify();  // the wake-up goes on to the next waiter, or back to the permit
    waiter->complete(boost::asio::error::operation_aborted);
  } else {
    waiter->complete(boost::system::error_code());
  }
}

void AsyncSignal::State::cancel(const WaiterPtr& waiter) {
  std::unique_lock lock(mutex);
  if (waiter->phase == Phase::queued) {
    if (!waiters.remove(waiter)) return;
    waiter->phase = Phase::done;
    lock.unlock();
    detail::post_completion(waiter,
                            boost::system::error_code(boost::asio::error::operation_aborted));
  } else if (waiter->phase == Phase::woken) {
    // The finaliser is already posted, so completing here too would call the handler twice.
    waiter->cancelled = true;
  }
}

}  // namespace kav
