#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "core/async/async_waiter.h"

namespace kav {

// A wake-up signal that stores at most one wake-up. notify() wakes the oldest waiter, or,
// when nobody waits, leaves one permit that the next wait() takes at once; notifying again
// while a permit is stored changes nothing. A waiter cancelled after it was chosen passes
// its wake-up on, so a wake-up is never lost to a cancelled wait.
class AsyncSignal {
 public:
  using Signature = void(boost::system::error_code);

  AsyncSignal();
  AsyncSignal(const AsyncSignal&) = delete;
  AsyncSignal& operator=(const AsyncSignal&) = delete;

  void notify();

  // Takes a stored wake-up without waiting: true when there was one.
  bool try_wait();

  template <class Token>
  auto async_wait(Token&& token);

  // The coroutine form; a cancelled wait throws operation_aborted.
  boost::asio::awaitable<void> wait();

 private:
  struct State : std::enable_shared_from_this<State> {
    using WaiterPtr = std::shared_ptr<detail::Waiter<Signature>>;

    void start(const WaiterPtr& waiter);
    void notify();
    void finalize(const WaiterPtr& waiter);
    void cancel(const WaiterPtr& waiter);

    std::mutex mutex;
    bool permit = false;
    detail::WaiterQueue<Signature> waiters;
  };

  std::shared_ptr<State> state_;
};

template <class Token>
auto AsyncSignal::async_wait(Token&& token) {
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

inline boost::asio::awaitable<void> AsyncSignal::wait() {
  return async_wait(boost::asio::use_awaitable);
}

}  // namespace kav
