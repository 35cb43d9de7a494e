#pragma once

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

namespace kav {

// A mutex for coroutines, strictly first in, first out: unlocking hands the lock straight
// to the oldest waiter, so a later locker cannot overtake the queue, not even in the moment
// between the hand-over and the waiter's resumption. A waiting locker that is cancelled
// leaves the queue; when the lock had already been handed to it, the lock passes on to the
// next waiter. No thread is blocked while waiting.
class AsyncMutex {
  struct State;

 public:
  // Owns the lock while it lives; may outlive the AsyncMutex object.
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Guard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    // Releases the lock before the guard ends.
    void unlock();

   private:
    friend class AsyncMutex;
    friend struct AsyncMutex::State;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  using Signature = void(boost::system::error_code, Guard);

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex() = default;

  // Completes with the guard once the lock is ours, or with operation_aborted (and an empty
  // guard) when cancelled while waiting.
  template <class Token>
  auto async_lock(Token&& token);

  // The coroutine form; a cancelled wait throws operation_aborted.
  boost::asio::awaitable<Guard> lock();

  // The lock when it is free and nobody waits for it.
  std::optional<Guard> try_lock();

 private:
  struct State : std::enable_shared_from_this<State> {
    using WaiterPtr = std::shared_ptr<detail::Waiter<Signature>>;

    void start(const WaiterPtr& waiter);
    void unlock();
    void finalize(const WaiterPtr& waiter);
    void cancel(const WaiterPtr& waiter);

    std::mutex mutex;
    bool locked = false;  // also while the lock is on its way to a woken waiter
    detail::WaiterQueue<Signature> waiters;
  };

  std::shared_ptr<State> state_;
};

template <class Token>
auto AsyncMutex::async_lock(Token&& token) {
  return boost::asio::async_initiate<Token, Signature>(
      [state = state_](auto handler) {
        std::weak_ptr<State> weak = state;
        state->start(detail::make_waiter<Signature>(std::move(handler),
                                                    [weak](const State::WaiterPtr& waiter) {
                                                      if (auto alive = weak.lock())
                                                        alive->cancel(waiter);
                                                    }));
      },
      token);
}

inline boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  return async_lock(boost::asio::use_awaitable);
}

}  // namespace kav
