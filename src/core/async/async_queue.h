#pragma once

// A queue with many senders and one receiver. send() never waits. The queue counts its
// senders: once the last one is gone and the items are used up, recv() answers nullopt.
// Once the receiver is gone, send() fails with "channel closed" and the items still queued
// are destroyed. It is unbounded unless made with a QueueLimit.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "core/async/async_waiter.h"
#include "core/error.h"

namespace kav {

template <class T>
class Sender;
template <class T>
class Receiver;

// What a bounded queue may hold: each item weighs `weight(item)` (which must not change
// while it is queued), and a send that would take the queued weight past `max_weight` is
// refused with "channel full", its item dropped. The first refusal calls `on_full` (on the
// sending thread, outside the queue's lock), so the owner can tell a consumer that no
// longer keeps up.
template <class T>
struct QueueLimit {
  std::size_t max_weight;
  std::function<std::size_t(const T&)> weight;
  std::function<void()> on_full{};
};

namespace detail {

template <class T>
struct QueueState : std::enable_shared_from_this<QueueState<T>> {
  using Signature = void(boost::system::error_code, std::optional<T>);
  using WaiterPtr = std::shared_ptr<Waiter<Signature>>;
  using Phase = typename Waiter<Signature>::Phase;

  QueueState() = default;
  explicit QueueState(QueueLimit<T> l) : limit(std::move(l)) {}

  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaiterQueue<Signature> waiters;
  std::optional<QueueLimit<T>> limit;
  std::size_t weight = 0;  // of the queued items, when limited
  bool full_reported = false;

  // With the lock held: the oldest item, out of the queue.
  T pop_locked() {
    T item(std::move(items.front()));
    items.pop_front();
    if (limit) weight -= limit->weight(item);
    return item;
  }

  // With the lock held: whether a waiter would get an answer now.
  bool ready() const { return !items.empty() || senders == 0 || !receiver_alive; }

  // With the lock held: the oldest waiter, marked woken, when it would get an answer.
  WaiterPtr wake_locked() {
    if (!ready()) return nullptr;
    WaiterPtr next = waiters.pop_front();
    if (next) next->phase = Phase::woken;
    return next;
  }

  void post_finalize(const WaiterPtr& waiter) {
    if (waiter) waiter->post([self = this->shared_from_this(), waiter] { self->finalize(waiter); });
  }

  void start(const WaiterPtr& waiter) {
    {
      std::lock_guard lock(mutex);
      if (!ready()) {
        waiters.push_back(waiter);
        return;
      }
      waiter->phase = Phase::woken;
    }
    post_finalize(waiter);
  }

  void finalize(const WaiterPtr& waiter) {
    std::unique_lock lock(mutex);
    if (waiter->cancelled) {
      waiter->phase = Phase::done;
      WaiterPtr next = wake_locked();  // the item stays for the next waiter, if any
      lock.unlock();
      post_finalize(next);
      waiter->complete(boost::asio::error::operation_aborted, std::nullopt);
      return;
    }
    if (!items.empty()) {
      std::optional<T> item(pop_locked());
      waiter->phase = Phase::done;
      lock.unlock();
      waiter->complete(boost::system::error_code(), std::move(item));
      return;
    }
    if (senders == 0 || !receiver_alive) {
      waiter->phase = Phase::done;
      lock.unlock();
      waiter->complete(boost::system::error_code(), std::nullopt);
      return;
    }
    // A try_recv took the item in the meantime: wait again, first in line.
    waiter->phase = Phase::queued;
    waiters.push_front(waiter);
  }

  void cancel(const WaiterPtr& waiter) {
    std::unique_lock lock(mutex);
    if (waiter->phase == Phase::queued) {
      if (!waiters.remove(waiter)) return;
      waiter->phase = Phase::done;
      lock.unlock();
      post_completion(waiter, boost::system::error_code(boost::asio::error::operation_aborted),
                      std::optional<T>());
    } else if (waiter->phase == Phase::woken) {
      waiter->cancelled = true;
    }
  }

  Status send(T&& value) {
    WaiterPtr next;
    {
      std::unique_lock lock(mutex);
      if (!receiver_alive) return fail("channel closed");
      if (limit) {
        const std::size_t w = limit->weight(value);
        if (w > limit->max_weight - weight) {
          const bool first = !std::exchange(full_reported, true);
          lock.unlock();
          if (first && limit->on_full) limit->on_full();
          return fail("channel full");
        }
        weight += w;
      }
      items.push_back(std::move(value));
      next = wake_locked();
    }
    post_finalize(next);
    return {};
  }

  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }

  void drop_sender() {
    WaiterPtr next;
    {
      std::lock_guard lock(mutex);
      if (--senders == 0) next = wake_locked();
    }
    post_finalize(next);
  }

  void drop_receiver() {
    std::deque<T> dropped;
    std::deque<WaiterPtr> woken;
    {
      std::lock_guard lock(mutex);
      receiver_alive = false;
      dropped.swap(items);
      while (WaiterPtr next = wake_locked()) woken.push_back(std::move(next));
    }
    for (const auto& waiter : woken) post_finalize(waiter);
    // `dropped` goes here, outside the lock: an item may hold a sender of this very queue.
  }
};

}  // namespace detail

// Copyable; every copy counts as a sender until it is destroyed or moved from.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // Queues the value without waiting; fails with "channel closed" when the receiver is
  // gone (or this sender is empty).
  Status send(T value) const {
    if (!state_) return fail("channel closed");
    return state_->send(std::move(value));
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue();
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(QueueLimit<U> limit);
  explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  void reset() {
    if (auto state = std::exchange(state_, nullptr)) state->drop_sender();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
 public:
  using Signature = typename detail::QueueState<T>::Signature;

  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // Completes with the next item, or with nullopt once every sender is gone and the queue
  // is empty. A wait that is cancelled takes no item: a cancelled recv loses nothing.
  template <class Token>
  auto async_recv(Token&& token);

  // The coroutine form; a cancelled wait throws operation_aborted.
  boost::asio::awaitable<std::optional<T>> recv();

  // The next item when one is queued, without waiting.
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    return std::optional<T>(state_->pop_locked());
  }

  // Every sender is gone (items may still be queued).
  bool senders_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue();
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(QueueLimit<U> limit);
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  void reset() {
    if (auto state = std::exchange(state_, nullptr)) state->drop_receiver();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue() {
  auto state = std::make_shared<detail::QueueState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(QueueLimit<T> limit) {
  auto state = std::make_shared<detail::QueueState<T>>(std::move(limit));
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
template <class Token>
auto Receiver<T>::async_recv(Token&& token) {
  using State = detail::QueueState<T>;
  return boost::asio::async_initiate<Token, Signature>(
      [state = state_](auto handler) {
        if (!state) {
          auto waiter = detail::make_waiter<Signature>(std::move(handler),
                                                       [](const typename State::WaiterPtr&) {});
          detail::post_completion(waiter, boost::system::error_code(), std::optional<T>());
          return;
        }
        std::weak_ptr<State> weak = state;
        state->start(detail::make_waiter<Signature>(
            std::move(handler), [weak](const typename State::WaiterPtr& waiter) {
              if (auto alive = weak.lock()) alive->cancel(waiter);
            }));
      },
      token);
}

template <class T>
boost::asio::awaitable<std::optional<T>> Receiver<T>::recv() {
  return async_recv(boost::asio::use_awaitable);
}

}  // namespace kav
