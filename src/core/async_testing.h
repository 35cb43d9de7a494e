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

// Runs `task` on a strand of `executor` and blocks the calling (test) thread until it has
// ended; answers its result or rethrows its exception here.
template <class Executor, class T>
T run_and_wait(const Executor& executor, boost::asio::awaitable<T> task) {
  std::promise<T> done;
  std::future<T> result = done.get_future();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(task),
                          [&done](std::exception_ptr error) {
                            if (error) {
                              done.set_exception(error);
                            } else {
                              done.set_value();
                            }
                          });
  } else {
    boost::asio::co_spawn(boost::asio::make_strand(executor), std::move(task),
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

}  // namespace kav::testing
