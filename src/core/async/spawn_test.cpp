/*
 * Covers both forms of spawn(), a function that makes the coroutine and a ready awaitable. The
 * task that succeeds reports through a promise; those that fail must end the process with a
 * message naming this file, since the default `where` argument is evaluated at the call.
 */
#include "core/async/spawn.h"

#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/runtime.h"

namespace kav {
namespace {

namespace asio = boost::asio;

// The function form keeps the lambda, and so its captures, alive for the whole task.
TEST(SpawnTest, FunctionFormKeepsCapturesAlive) {
  Runtime rt(2);
  std::promise<std::string> seen;
  spawn(rt.get_executor(),
        [text = std::make_unique<std::string>("captured"), &seen]() -> asio::awaitable<void> {
          // Suspends the coroutine once, so that `text` may be read after spawn() has returned and
          // the temporary lambda of the call is gone.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          seen.set_value(*text);
        });
  EXPECT_EQ(seen.get_future().get(), "captured");
}

TEST(SpawnDeathTest, EscapedExceptionIsAPanicAtTheSpawnSite) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt(1);
        spawn(rt.get_executor(), []() -> asio::awaitable<void> {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          throw std::runtime_error("task failed");
        });
        std::promise<void>().get_future().wait();
      },
      "thread 'kav-rt-0' panicked at .*spawn_test.cpp:[0-9]+:[0-9]+:\ntask failed");
}

TEST(SpawnDeathTest, EscapedExceptionOfAnAwaitableIsAPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Runtime rt(1);
        auto failing = []() -> asio::awaitable<int> {
          // Nothing is thrown when failing() is called: an awaitable starts only once it is
          // spawned. The co_return behind the throw is never reached, but it makes the lambda a
          // coroutine.
          throw std::logic_error("bad state");
          co_return 0;
        };
        spawn(rt.get_executor(), failing());
        std::promise<void>().get_future().wait();
      },
      "panicked at .*spawn_test.cpp:[0-9]+:[0-9]+:\nbad state");
}

}  // namespace
}  // namespace kav
