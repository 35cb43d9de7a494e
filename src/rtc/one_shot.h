#pragma once

// One value that a stack thread hands to one waiting coroutine, with a time limit.
// The stack's reply may come from any thread and never waits; the waiter resumes on
// its own executor. A reply that never comes ends the wait with the time-out value.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kav::rtc {

template <class T>
class OneShot : public std::enable_shared_from_this<OneShot<T>> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  explicit OneShot(Strand strand) : strand_(std::move(strand)), limit_(strand_), wake_(strand_) {
    wake_.expires_at(std::chrono::steady_clock::time_point::max());
  }

  // Starts the time limit; call before the operation can reply.
  void arm(std::chrono::steady_clock::duration limit, T on_timeout) {
    boost::asio::post(strand_, [self = this->shared_from_this(), limit,
                                on_timeout = std::move(on_timeout)]() mutable {
      self->limit_.expires_after(limit);
      self->limit_.async_wait(
          [self, on_timeout = std::move(on_timeout)](boost::system::error_code ec) mutable {
            if (!ec) self->resolve(std::move(on_timeout));
          });
    });
  }

  // The first value wins; later ones are dropped. Any thread.
  void resolve(T value) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_ = std::move(value);
    }
    boost::asio::post(strand_, [self = this->shared_from_this()] {
      self->limit_.cancel();
      self->wake_.cancel();
    });
  }

  // One waiter only, which cannot be cancelled: it ends with the reply or the time limit.
  boost::asio::awaitable<T> wait() {
    // The waiter is parked in a timer of the io_context rather than in this object, so that
    // the io_context's destruction also destroys a waiter that was never resumed: a frame
    // that owns this object must not be kept alive by it.
    auto park = [self = this->shared_from_this()](auto handler) {
      // Bound to the waiter's own executor (it resumes there, never inline on the strand)
      // and to no cancellation slot.
      auto executor = boost::asio::get_associated_executor(handler, self->strand_);
      auto resume = boost::asio::bind_executor(
          executor, [handler = std::move(handler)](auto&&...) mutable { std::move(handler)(); });
      boost::asio::post(self->strand_, [self, resume = std::move(resume)]() mutable {
        bool ready = false;
        {
          std::lock_guard lock(self->mutex_);
          ready = self->value_.has_value();
        }
        if (ready) {
          boost::asio::post(std::move(resume));
        } else {
          self->wake_.async_wait(std::move(resume));
        }
      });
    };
    // Named, not a temporary of the co_await: g++ 12 may destroy such temporaries twice.
    auto parked = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        std::move(park), boost::asio::use_awaitable);
    co_await std::move(parked);
    std::lock_guard lock(mutex_);
    co_return std::move(*value_);
  }

 private:
  Strand strand_;
  boost::asio::steady_timer limit_;
  // Never expires: a reply cancels it, which wakes the waiter.
  boost::asio::steady_timer wake_;
  std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace kav::rtc
