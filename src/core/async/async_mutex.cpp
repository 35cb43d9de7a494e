/*
 * Passes the lock between waiters, whose phase changes under State's mutex from queued to woken to
 * done. start() or unlock() marks a waiter woken and posts finalize(), which hands it the guard
 * or, if cancel() came in between, passes the lock on.
 */
#include "core/async/async_mutex.h"

namespace kav {

using Phase = detail::Waiter<AsyncMutex::Signature>::Phase;

void AsyncMutex::Guard::unlock() {
  // state_ is emptied first, so a second unlock() or the destructor does nothing.
  if (auto state = std::exchange(state_, nullptr)) state->unlock();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

void AsyncMutex::State::start(const WaiterPtr& waiter) {
  {
    std::lock_guard lock(mutex);
    if (locked) {
      waiters.push_back(waiter);
      return;
    }
    locked = true;
    waiter->phase = Phase::woken;
  }
  waiter->post([self = shared_from_this(), waiter] { self->finalize(waiter); });
}

void AsyncMutex::State::unlock() {
  WaiterPtr next;
  {
    std::lock_guard lock(mutex);
    next = waiters.pop_front();
    if (!next) {
      locked = false;
      return;
    }
    next->phase = Phase::woken;  // `locked` stays: the lock now belongs to `next`
  }
  next->post([self = shared_from_this(), next] { self->finalize(next); });
}

void AsyncMutex::State::finalize(const WaiterPtr& waiter) {
  bool cancelled;
  {
    std::lock_guard lock(mutex);
    waiter->phase = Phase::done;
    cancelled = waiter->cancelled;
  }
  if (cancelled) {
    // Called after the block above has let go of `mutex`, which unlock() takes again.
    unlock();  // the lock that was handed to this waiter goes on to the next one
    waiter->complete(boost::asio::error::operation_aborted, Guard());
  } else {
    waiter->complete(boost::system::error_code(), Guard(shared_from_this()));
  }
}

void AsyncMutex::State::cancel(const WaiterPtr& waiter) {
  std::unique_lock lock(mutex);
  if (waiter->phase == Phase::queued) {
    // A waiter that is not in the queue is left alone, so no completion is posted for it here.
    if (!waiters.remove(waiter)) return;
    waiter->phase = Phase::done;
    lock.unlock();
    detail::post_completion(
        waiter, boost::system::error_code(boost::asio::error::operation_aborted), Guard());
  } else if (waiter->phase == Phase::woken) {
    // finalize() is already posted and will complete this waiter; the flag only changes the
    // outcome, which avoids a second completion.
    waiter->cancelled = true;
  }
}

}  // namespace kav
