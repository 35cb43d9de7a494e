#include "core/async/blocking_pool.h"

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/runtime.h"
#include "core/async/task_handle.h"
#include "core/thread_name.h"
#include "support/async_testing.h"

namespace kav {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits for a condition that other threads make true (the test's time-out guards a hang).
template <class Predicate>
void wait_until(Predicate done) {
  while (!done()) std::this_thread::sleep_for(1ms);
}

// The first job blocks until the second has run: with a pool that did not grow, the second
// would never start.
TEST(BlockingPoolTest, ABlockedJobDoesNotHoldUpAnother) {
  BlockingPool pool(1min);
  std::promise<void> second_ran;
  std::promise<void> first_done;
  pool.spawn([&] {
    second_ran.get_future().wait();
    first_done.set_value();
  });
  pool.spawn([&] { second_ran.set_value(); });
  first_done.get_future().wait();
  EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(BlockingPoolTest, AnIdleThreadIsReusedAndEndsAfterTheIdleTime) {
  {
    BlockingPool pool(1min);
    std::promise<void> first;
    pool.spawn([&] { first.set_value(); });
    first.get_future().wait();
    wait_until([&] { return pool.idle_count() == 1; });
    std::promise<void> second;
    pool.spawn([&] { second.set_value(); });
    second.get_future().wait();
    EXPECT_EQ(pool.thread_count(), 1u);
  }
  BlockingPool short_lived(1ms);
  std::promise<void> ran;
  short_lived.spawn([&] { ran.set_value(); });
  ran.get_future().wait();
  wait_until([&] { return short_lived.thread_count() == 0; });
}

// run() does the job on a pool thread and resumes the coroutine on its own strand with the
// result or with the job's exception.
TEST(BlockingPoolTest, RunAnswersOnTheCallersExecutor) {
  Runtime rt(2);
  BlockingPool pool(1min, "kav-test-pool");
  auto [job_thread, resumed_on_strand, resumed_thread] = testing::run_and_wait(
      rt.get_executor(), [&]() -> asio::awaitable<std::tuple<std::string, bool, std::string>> {
        std::string name = co_await pool.run([] { return current_thread_name(); });
        auto executor = co_await asio::this_coro::executor;
        bool on_strand =
            executor.target<asio::strand<Runtime::executor_type>>()->running_in_this_thread();
        co_return std::tuple(name, on_strand, current_thread_name());
      });
  EXPECT_EQ(job_thread, "kav-test-pool");
  EXPECT_TRUE(resumed_on_strand);
  EXPECT_EQ(resumed_thread.rfind("kav-rt-", 0), 0u) << resumed_thread;
}

TEST(BlockingPoolTest, RunDeliversTheJobsException) {
  Runtime rt(1);
  BlockingPool pool;
  std::string message =
      testing::run_and_wait(rt.get_executor(), [&]() -> asio::awaitable<std::string> {
        try {
          co_await pool.run([] { throw std::runtime_error("disk full"); });
        } catch (const std::runtime_error& e) {
          co_return e.what();
        }
        co_return "no exception";
      });
  EXPECT_EQ(message, "disk full");
}

// A cancelled wait ends at once; the job it started runs on to its end unobserved.
TEST(BlockingPoolTest, CancelledRunStopsWaitingForTheJob) {
  Runtime rt(2);
  BlockingPool pool;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::promise<void> finished;
  auto handle = spawn_task(rt.get_executor(), [&]() -> asio::awaitable<int> {
    co_return co_await pool.run([&] {
      started.set_value();
      released.wait();
      finished.set_value();
      return 1;
    });
  });
  started.get_future().wait();
  handle.cancel();
  Result<int> result = testing::run_and_wait(rt.get_executor(), handle.join());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "task was cancelled");
  release.set_value();
  finished.get_future().wait();
}

TEST(BlockingPoolDeathTest, ExceptionInAFireAndForgetJobIsAPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        BlockingPool pool(1min, "kav-job");
        pool.spawn([] { throw std::runtime_error("conversion failed"); });
        std::promise<void>().get_future().wait();
      },
      "thread 'kav-job' panicked at .*blocking_pool_test.cpp:[0-9]+:[0-9]+:\nconversion failed");
}

}  // namespace
}  // namespace kav
