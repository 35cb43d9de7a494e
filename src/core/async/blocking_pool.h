#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/async/async_waiter.h"
#include "core/panic.h"
#include "core/settings.h"

namespace kav {

// A pool for blocking work (capture loops, conversions, outside programs). Every job gets a
// thread at once: an idle one, or a new one when none is idle, so a long job never keeps
// another from starting. A thread that finds no job for `idle_timeout` ends.
class BlockingPool {
 public:
  explicit BlockingPool(std::chrono::milliseconds idle_timeout = Durations{}.blocking_pool_idle,
                        std::string thread_name = "kav-blocking");
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Lets every queued and running job finish, then waits until all threads have ended.
  ~BlockingPool();

  // Fire and forget: an exception that escapes the job is a panic.
  void spawn(std::move_only_function<void()> job,
             const std::source_location& where = std::source_location::current());

  // Runs `job` on a pool thread and completes on the handler's executor with
  // (exception_ptr, result): an exception of the job is delivered, not a panic. When the
  // waiting operation is cancelled it completes at once with operation_aborted; the job is
  // then skipped if it has not started yet, and otherwise runs to its end unobserved.
  template <class F, class Token>
  auto async_run(F job, Token&& token);

  // The coroutine form: answers the job's result on the caller's executor and rethrows the
  // job's exception there.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F job);

  // Threads alive, and those among them waiting for a job.
  std::size_t thread_count() const;
  std::size_t idle_count() const;

 private:
  struct State;
  static void work(std::shared_ptr<State> state);
  void submit(std::move_only_function<void()> job);

  std::shared_ptr<State> state_;
};

namespace detail {

template <class R>
struct BlockingSignature {
  using type = void(std::exception_ptr, std::optional<R>);
};
template <>
struct BlockingSignature<void> {
  using type = void(std::exception_ptr);
};

// One run() call: the job's outcome and the waiter it goes to.
template <class R>
class BlockingOp : public std::enable_shared_from_this<BlockingOp<R>> {
 public:
  using Signature = typename BlockingSignature<R>::type;
  using WaiterPtr = std::shared_ptr<Waiter<Signature>>;

  void attach(WaiterPtr waiter) { waiter_ = std::move(waiter); }

  template <class F>
  void run(F& job) {
    {
      std::lock_guard lock(mutex_);
      if (waiter_->phase != Waiter<Signature>::Phase::queued) return;  // cancelled before start
    }
    try {
      if constexpr (std::is_void_v<R>) {
        job();
      } else {
        value_.emplace(job());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      if (waiter_->phase != Waiter<Signature>::Phase::queued) return;
      waiter_->phase = Waiter<Signature>::Phase::woken;
    }
    waiter_->post([self = this->shared_from_this()] { self->finalize(); });
  }

  void cancel() {
    std::unique_lock lock(mutex_);
    if (waiter_->phase == Waiter<Signature>::Phase::queued) {
      waiter_->phase = Waiter<Signature>::Phase::done;
      lock.unlock();
      complete_aborted();
    } else if (waiter_->phase == Waiter<Signature>::Phase::woken) {
      waiter_->cancelled = true;
    }
  }

 private:
  void finalize() {
    bool cancelled;
    {
      std::lock_guard lock(mutex_);
      waiter_->phase = Waiter<Signature>::Phase::done;
      cancelled = waiter_->cancelled;
    }
    std::exception_ptr error = cancelled ? aborted() : error_;
    if constexpr (std::is_void_v<R>) {
      waiter_->complete(error);
    } else {
      waiter_->complete(error, cancelled ? std::optional<R>() : std::move(value_));
    }
  }

  void complete_aborted() {
    if constexpr (std::is_void_v<R>) {
      post_completion(waiter_, aborted());
    } else {
      post_completion(waiter_, aborted(), std::optional<R>());
    }
  }

  static std::exception_ptr aborted() {
    return std::make_exception_ptr(
        boost::system::system_error(boost::asio::error::operation_aborted));
  }

  std::mutex mutex_;
  WaiterPtr waiter_;
  std::optional<std::conditional_t<std::is_void_v<R>, int, R>> value_;
  std::exception_ptr error_;
};

}  // namespace detail

template <class F, class Token>
auto BlockingPool::async_run(F job, Token&& token) {
  using R = std::invoke_result_t<F&>;
  using Op = detail::BlockingOp<R>;
  return boost::asio::async_initiate<Token, typename Op::Signature>(
      [this](auto handler, F fn) {
        auto op = std::make_shared<Op>();
        std::weak_ptr<Op> weak = op;
        op->attach(
            detail::make_waiter<typename Op::Signature>(std::move(handler), [weak](const auto&) {
              if (auto alive = weak.lock()) alive->cancel();
            }));
        submit([op, fn = std::move(fn)]() mutable { op->run(fn); });
      },
      token, std::move(job));
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> BlockingPool::run(F job) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await async_run(std::move(job), boost::asio::use_awaitable);
  } else {
    std::optional<R> result = co_await async_run(std::move(job), boost::asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace kav
