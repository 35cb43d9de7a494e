#pragma once

// A task with a handle: its end can be awaited (with its result) and it can be cancelled
// from outside.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "core/async/async_waiter.h"
#include "core/error.h"
#include "core/panic.h"

namespace kav {

template <class T>
class TaskHandle;

namespace detail {

template <class T>
struct TaskState : std::enable_shared_from_this<TaskState<T>> {
  using Signature = void(boost::system::error_code, Result<T>);
  using WaiterPtr = std::shared_ptr<Waiter<Signature>>;
  using Phase = typename Waiter<Signature>::Phase;

  explicit TaskState(boost::asio::any_io_executor strand_executor)
      : strand(std::move(strand_executor)) {}

  // The task's own strand: the cancellation is emitted there, never at the same time as
  // the task runs.
  boost::asio::any_io_executor strand;
  boost::asio::cancellation_signal signal;

  std::mutex mutex;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;  // set by the task
  std::optional<Result<T>> result;
  bool finished = false;
  bool cancel_requested = false;
  bool result_taken = false;
  WaiterQueue<Signature> waiters;

  // On the strand, once.
  void finish(const std::exception_ptr& error, const std::source_location& where) {
    std::deque<WaiterPtr> woken;
    {
      std::lock_guard lock(mutex);
      if (!error) {
        if constexpr (std::is_void_v<T>) {
          result.emplace();
        } else {
          result.emplace(std::move(*value));
        }
      } else if (cancel_requested && is_operation_aborted(error)) {
        result.emplace(std::unexpect, Error("task was cancelled"));
      }
      finished = true;
      if (result) {
        while (WaiterPtr next = waiters.pop_front()) {
          next->phase = Phase::woken;
          woken.push_back(std::move(next));
        }
      }
    }
    // Any other escaped exception is fatal, also in a task with a handle.
    if (!result) panic(describe_exception(error), where);
    for (const auto& waiter : woken) post_finalize(waiter);
  }

  static bool is_operation_aborted(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }

  void post_finalize(const WaiterPtr& waiter) {
    waiter->post([self = this->shared_from_this(), waiter] { self->finalize(waiter); });
  }

  void start(const WaiterPtr& waiter) {
    {
      std::lock_guard lock(mutex);
      if (!finished) {
        waiters.push_back(waiter);
        return;
      }
      waiter->phase = Phase::woken;
    }
    post_finalize(waiter);
  }

  void finalize(const WaiterPtr& waiter) {
    std::unique_lock lock(mutex);
    waiter->phase = Phase::done;
    if (waiter->cancelled) {
      lock.unlock();
      waiter->complete(boost::asio::error::operation_aborted, aborted_placeholder());
      return;
    }
    if (result_taken) {
      lock.unlock();
      panic("the result of a task was awaited twice");
    }
    result_taken = true;
    Result<T> out = std::move(*result);
    result.reset();
    lock.unlock();
    waiter->complete(boost::system::error_code(), std::move(out));
  }

  void cancel_wait(const WaiterPtr& waiter) {
    std::unique_lock lock(mutex);
    if (waiter->phase == Phase::queued) {
      if (!waiters.remove(waiter)) return;
      waiter->phase = Phase::done;
      lock.unlock();
      post_completion(waiter, boost::system::error_code(boost::asio::error::operation_aborted),
                      aborted_placeholder());
    } else if (waiter->phase == Phase::woken) {
      waiter->cancelled = true;
    }
  }

  static Result<T> aborted_placeholder() {
    return Result<T>(std::unexpect, Error("wait cancelled"));
  }
};

template <class T>
struct TaskCompletion {
  std::shared_ptr<TaskState<T>> state;
  std::source_location where;

  void operator()(const std::exception_ptr& error) const { state->finish(error, where); }
};

// Holds the state as a coroutine parameter, so it outlives every use that the coroutine
// machinery makes of the cancellation signal inside it.
template <class T, class MakeTask>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, MakeTask make_task) {
  if constexpr (std::is_void_v<T>) {
    co_await make_task();
  } else {
    T value = co_await make_task();
    std::lock_guard lock(state->mutex);
    state->value.emplace(std::move(value));
  }
}

template <class T>
struct AwaitableAsFunction {
  boost::asio::awaitable<T> task;
  boost::asio::awaitable<T> operator()() { return std::move(task); }
};

template <class T, class Executor, class MakeTask>
TaskHandle<T> start_task(const Executor& executor, MakeTask make_task,
                         const std::source_location& where) {
  auto strand = boost::asio::make_strand(executor);
  auto state = std::make_shared<TaskState<T>>(strand);
  boost::asio::co_spawn(strand, run_task<T>(state, std::move(make_task)),
                        boost::asio::bind_cancellation_slot(
                            state->signal.slot(),
                            boost::asio::bind_executor(strand, TaskCompletion<T>{state, where})));
  return TaskHandle<T>(std::move(state));
}

}  // namespace detail

// Destroying a handle does not cancel its task: the task runs on to its end, as a task
// started with spawn() does.
template <class T>
class TaskHandle {
 public:
  using Signature = typename detail::TaskState<T>::Signature;

  TaskHandle() = default;

  // Asks the task to stop: the operation it waits for is cancelled (terminal), and from then
  // on every co_await in it throws operation_aborted. Safe at any time, also after the end
  // and on an empty handle. The task answers "task was cancelled" when it ends with that
  // exception; a task that catches it and returns keeps its result.
  void cancel() const {
    if (!state_) return;
    boost::asio::dispatch(state_->strand, [state = state_] {
      bool emit;
      {
        std::lock_guard lock(state->mutex);
        emit = !state->finished && !state->cancel_requested;
        state->cancel_requested = true;
      }
      if (emit) state->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

  bool finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->finished;
  }

  // Completes with the task's result once it has ended. The result is handed out once; a
  // cancelled wait takes nothing, so the task's end can be awaited again later.
  template <class Token>
  auto async_join(Token&& token) const;

  // The coroutine form; a cancelled wait throws operation_aborted.
  boost::asio::awaitable<Result<T>> join() const;

  // Made by spawn_task().
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

template <class T>
template <class Token>
auto TaskHandle<T>::async_join(Token&& token) const {
  using State = detail::TaskState<T>;
  return boost::asio::async_initiate<Token, Signature>(
      [state = state_](auto handler) {
        if (!state) {
          auto waiter = detail::make_waiter<Signature>(std::move(handler),
                                                       [](const typename State::WaiterPtr&) {});
          detail::post_completion(waiter, boost::system::error_code(),
                                  Result<T>(std::unexpect, Error("no task")));
          return;
        }
        std::weak_ptr<State> weak = state;
        state->start(detail::make_waiter<Signature>(
            std::move(handler), [weak](const typename State::WaiterPtr& waiter) {
              if (auto alive = weak.lock()) alive->cancel_wait(waiter);
            }));
      },
      token);
}

template <class T>
boost::asio::awaitable<Result<T>> TaskHandle<T>::join() const {
  return async_join(boost::asio::use_awaitable);
}

// Starts `task` on a strand of its own over `executor` (see spawn()) and answers its
// handle. An exception that escapes the task is a panic, as with spawn(), except the
// operation_aborted that follows cancel().
template <class T, class Executor>
TaskHandle<T> spawn_task(const Executor& executor, boost::asio::awaitable<T> task,
                         const std::source_location& where = std::source_location::current()) {
  return detail::start_task<T>(executor, detail::AwaitableAsFunction<T>{std::move(task)}, where);
}

// The same for a function that makes the coroutine; the function object lives as long as
// the task, so a lambda's captures stay valid.
template <class Executor, class F>
requires std::is_invocable_v<F&>
auto spawn_task(const Executor& executor, F make_task,
                const std::source_location& where = std::source_location::current()) {
  using T = typename std::invoke_result_t<F&>::value_type;
  return detail::start_task<T>(executor, std::move(make_task), where);
}

}  // namespace kav
