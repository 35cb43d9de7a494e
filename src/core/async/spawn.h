#pragma once

// Starting tasks. Every task is a coroutine started here: Asio's `detached` would swallow
// an exception that escapes a task, and here that exception is the panic report.

#include <exception>
#include <source_location>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "core/panic.h"

namespace kav {

// The completion of every task started without a handle: an escaped exception is a panic
// located at the place that started the task.
struct PanicOnException {
  std::source_location where;

  template <class... Result>
  void operator()(const std::exception_ptr& error, Result&&...) const {
    if (error) panic(describe_exception(error), where);
  }
};

// Each task runs on a strand of its own over `executor`, like a thread of its own: its
// completions never run at the same time, which cancellation and the awaitable operators
// (`a || b`) need on a multi-threaded runtime. Different tasks still run in parallel.
template <class Executor, class T>
void spawn(const Executor& executor, boost::asio::awaitable<T> task,
           const std::source_location& where = std::source_location::current()) {
  boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(task),
                        PanicOnException{where});
}

// The same for a function that makes the coroutine. Prefer this form for lambdas with
// captures: the function object lives as long as the task, a coroutine lambda's captures
// would otherwise dangle once the lambda object is gone.
template <class Executor, class F>
requires std::is_invocable_v<F&>
void spawn(const Executor& executor, F&& make_task,
           const std::source_location& where = std::source_location::current()) {
  boost::asio::co_spawn(boost::asio::make_strand(executor), std::forward<F>(make_task),
                        PanicOnException{where});
}

}  // namespace kav
