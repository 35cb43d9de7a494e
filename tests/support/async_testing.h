#pragma once

// Test helpers for asynchronous code (used by tests only).

#include <exception>
#include <future>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

namespace kav::testing {

// Runs the coroutine that `make_task()` answers on a strand of `executor` (a running one)
// and blocks the calling test thread until it has ended; answers its result or rethrows its
// exception here. `make_task` lives as long as the coroutine, so lambda captures are safe.
template <class Executor, class F>
requires std::is_invocable_v<F&>
auto run_and_wait(const Executor& executor, F make_task) {
  using T = typename std::invoke_result_t<F&>::value_type;
  std::promise<T> done;
  std::future<T> result = done.get_future();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(make_task),
                          [&done](std::exception_ptr error) {
                            if (error) {
                              done.set_exception(error);
                            } else {
                              done.set_value();
                            }
                          });
  } else {
    boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(make_task),
                          [&done](std::exception_ptr error, T value) {
                            if (error) {
                              done.set_exception(error);
                            } else {
                              done.set_value(std::move(value));
                            }
                          });
  }
  return result.get();
}

template <class Executor, class T>
T run_and_wait(const Executor& executor, boost::asio::awaitable<T> task) {
  return run_and_wait(executor, [task = std::move(task)]() mutable { return std::move(task); });
}

}  // namespace kav::testing
