#pragma once

// The waiting side shared by our asynchronous primitives (mutex, signal, queue, task
// handle, blocking pool).
//
// A waiter is finished in two steps so that a cancellation never loses what the waiter was
// given. When the owner picks a waiter (hands it the lock, the permit, the item), it only
// marks it `woken` and posts a finaliser to the waiter's own executor. The finaliser takes
// the resource when it runs, unless the waiter was cancelled in between: then the resource
// stays with the owner (the lock goes to the next waiter, the item stays queued). Without
// this, `co_await (queue.recv() || timer.async_wait(...))` could drop an item that was
// already on its way to the losing branch.
//
// Phase and cancel flag are guarded by the owner's lock. Handlers always run through their
// associated executor, never inline under that lock.

#include <deque>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace kav::detail {

template <class Signature>
class Waiter;

template <class... Args>
class Waiter<void(Args...)> {
 public:
  enum class Phase { queued, woken, done };

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter() = default;

  // Runs `fn` later on the executor the handler is associated with (never inline).
  virtual void post(std::move_only_function<void()> fn) = 0;
  // Calls the handler; only from a function given to post(), and only once.
  virtual void complete(Args... args) = 0;

  // Guarded by the owner's lock.
  Phase phase = Phase::queued;
  bool cancelled = false;
};

template <class Handler, class Signature>
class HandlerWaiter;

template <class Handler, class... Args>
class HandlerWaiter<Handler, void(Args...)> final : public Waiter<void(Args...)> {
 public:
  explicit HandlerWaiter(Handler&& handler)
      : handler_(std::move(handler)),
        // The operation counts as outstanding work of the handler's context while it waits.
        work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler_))) {}

  void post(std::move_only_function<void()> fn) override {
    boost::asio::post(work_.get_executor(), std::move(fn));
  }

  void complete(Args... args) override {
    Handler handler = std::move(handler_);
    std::move(handler)(std::move(args)...);
  }

 private:
  Handler handler_;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
};

// Installed in the handler's cancellation slot; holds the waiter weakly because the slot can
// outlive the operation.
template <class Signature, class OnCancel>
class WaiterCancellation {
 public:
  WaiterCancellation(std::weak_ptr<Waiter<Signature>> waiter, OnCancel on_cancel)
      : waiter_(std::move(waiter)), on_cancel_(std::move(on_cancel)) {}

  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    if (auto waiter = waiter_.lock()) on_cancel_(waiter);
  }

 private:
  std::weak_ptr<Waiter<Signature>> waiter_;
  OnCancel on_cancel_;
};

// Wraps a completion handler as a waiter. When the handler carries a cancellation slot,
// `on_cancel(waiter)` runs on cancellation; taking a waiter out of its queue has no side
// effects, so every cancellation type is honoured.
template <class Signature, class Handler, class OnCancel>
std::shared_ptr<Waiter<Signature>> make_waiter(Handler&& handler, OnCancel on_cancel) {
  using Decayed = std::decay_t<Handler>;
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  std::shared_ptr<Waiter<Signature>> waiter =
      std::make_shared<HandlerWaiter<Decayed, Signature>>(std::forward<Handler>(handler));
  if (slot.is_connected()) {
    slot.template emplace<WaiterCancellation<Signature, OnCancel>>(waiter, std::move(on_cancel));
  }
  return waiter;
}

// Posts the waiter's completion with fixed arguments.
template <class Signature, class... Values>
void post_completion(const std::shared_ptr<Waiter<Signature>>& waiter, Values... values) {
  waiter->post([waiter, ... values = std::move(values)]() mutable {
    waiter->complete(std::move(values)...);
  });
}

// The queue of waiters of one owner, oldest first. Not locked itself: the owner's lock
// guards it.
template <class Signature>
class WaiterQueue {
 public:
  using Ptr = std::shared_ptr<Waiter<Signature>>;

  bool empty() const { return waiters_.empty(); }
  void push_back(Ptr waiter) { waiters_.push_back(std::move(waiter)); }
  void push_front(Ptr waiter) { waiters_.push_front(std::move(waiter)); }

  // The oldest waiter, taken out; null when there is none.
  Ptr pop_front() {
    if (waiters_.empty()) return nullptr;
    Ptr front = std::move(waiters_.front());
    waiters_.pop_front();
    return front;
  }

  bool remove(const Ptr& waiter) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (*it == waiter) {
        waiters_.erase(it);
        return true;
      }
    }
    return false;
  }

  // Everything, for destruction outside the owner's lock.
  std::deque<Ptr> take_all() { return std::exchange(waiters_, {}); }

 private:
  std::deque<Ptr> waiters_;
};

}  // namespace kav::detail
