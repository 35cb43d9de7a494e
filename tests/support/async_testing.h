#pragma once

// Test helpers for asynchronous code (used by tests only).

#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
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

namespace detail {

class ShutdownHooks final : public boost::asio::execution_context::service {
 public:
  using key_type = ShutdownHooks;
  inline static boost::asio::execution_context::id id;
  explicit ShutdownHooks(boost::asio::execution_context& context) : service(context) {}
  void add(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    hooks_.push_back(std::move(hook));
  }

 private:
  void shutdown() override {
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard lock(mutex_);
      hooks.swap(hooks_);
    }
    for (auto& hook : hooks) hook();
  }
  std::mutex mutex_;
  std::vector<std::function<void()>> hooks_;
};

}  // namespace detail

// Runs `hook` while `context` is being destroyed: after its destruction has begun and before
// any service that the context had when the hook was first installed is shut down (the
// execution context shuts its services down newest first).
inline void on_context_shutdown(boost::asio::execution_context& context,
                                std::function<void()> hook) {
  boost::asio::use_service<detail::ShutdownHooks>(context).add(std::move(hook));
}

}  // namespace kav::testing
