#pragma once

// One value that a stack thread hands to one waiting coroutine, with a time limit.
// The stack's reply may come from any thread and never waits; the waiter resumes on
// its own executor. A reply that never comes ends the wait with the time-out value.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kav::rtc {

template <class T>
class OneShot : public std::enable_shared_from_this<OneShot<T>> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  explicit OneShot(Strand strand) : strand_(std::move(strand)), timer_(strand_) {}

  // Starts the time limit; call before the operation can reply.
  void arm(std::chrono::steady_clock::duration limit, T on_timeout) {
    boost::asio::post(strand_, [self = this->shared_from_this(), limit,
                                on_timeout = std::move(on_timeout)]() mutable {
      self->timer_.expires_after(limit);
      self->timer_.async_wait(
          [self, on_timeout = std::move(on_timeout)](boost::system::error_code ec) mutable {
            if (!ec) self->resolve(std::move(on_timeout));
          });
    });
  }

  // The first value wins; later ones are dropped. Any thread.
  void resolve(T value) {
    std::optional<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (resolved_) return;
      resolved_ = true;
      if (waiter_) {
        waiter = std::move(waiter_);
        waiter_.reset();
      } else {
        value_ = std::move(value);
      }
    }
    boost::asio::post(strand_, [self = this->shared_from_this()] { self->timer_.cancel(); });
    if (waiter) deliver(std::move(*waiter), std::move(value));
  }

  boost::asio::awaitable<T> wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
        [self = this->shared_from_this()](auto handler) {
          using Handler = decltype(handler);
          Waiter waiter{boost::asio::get_associated_executor(handler, self->strand_),
                        [h = std::make_shared<Handler>(std::move(handler))](T value) mutable {
                          std::move (*h)(std::move(value));
                        }};
          std::optional<T> ready;
          {
            std::lock_guard lock(self->mutex_);
            if (!self->value_) {
              self->waiter_.emplace(std::move(waiter));
              return;
            }
            ready = std::move(self->value_);
            self->value_.reset();
          }
          deliver(std::move(waiter), std::move(*ready));
        },
        boost::asio::use_awaitable);
  }

 private:
  struct Waiter {
    boost::asio::any_io_executor executor;
    std::function<void(T)> resume;
  };

  // Runs on the waiter's own executor, never inline on the stack's thread.
  static void deliver(Waiter waiter, T value) {
    boost::asio::post(waiter.executor,
                      [resume = std::move(waiter.resume), value = std::move(value)]() mutable {
                        resume(std::move(value));
                      });
  }

  Strand strand_;
  boost::asio::steady_timer timer_;
  std::mutex mutex_;
  bool resolved_ = false;
  std::optional<T> value_;
  std::optional<Waiter> waiter_;
};

}  // namespace kav::rtc
