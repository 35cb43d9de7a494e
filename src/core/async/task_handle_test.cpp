/*
 * Follows tasks through their handles: results, cancellation, a dropped handle and a repeated
 * wait. The tasks run on the fixture's Runtime while the test thread steers them with signals and
 * collects their results through the fixture's join(). Where a task must have reached a certain
 * step before it is cancelled, it sets a promise there, so the order does not rest on timing.
 */
#include "core/async/task_handle.h"

#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/async_mutex.h"
#include "core/async/async_signal.h"
#include "core/async/runtime.h"
#include "support/async_testing.h"

namespace kav {
namespace {

namespace asio = boost::asio;

class TaskHandleTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the task has ended. The result is handed out once, and a second
  // successful join of the same handle would panic.
  template <class T>
  Result<T> join(const TaskHandle<T>& handle) {
    return testing::run_and_wait(rt_.get_executor(), handle.join());
  }

  Runtime rt_{4};
};

TEST_F(TaskHandleTest, JoinAnswersTheResult) {
  auto number = spawn_task(rt_.get_executor(),
                           []() -> asio::awaitable<std::string> { co_return "forty-two"; });
  auto nothing = spawn_task(rt_.get_executor(), []() -> asio::awaitable<void> { co_return; });
  EXPECT_EQ(join(number), "forty-two");
  EXPECT_TRUE(join(nothing).has_value());
  EXPECT_TRUE(number.finished());
}

TEST_F(TaskHandleTest, CancelEndsAWaitingTask) {
  AsyncSignal never;
  std::promise<void> waiting;
  auto handle = spawn_task(rt_.get_executor(), [&]() -> asio::awaitable<int> {
    // Set before the wait begins, yet cancel() cannot come too early: it emits on the task's
    // strand, so it runs only when the coroutine has suspended or ended.
    waiting.set_value();
    co_await never.wait();
    co_return 1;
  });
  waiting.get_future().wait();
  handle.cancel();

  Result<int> result = join(handle);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "task was cancelled");
  handle.cancel();  // after the end: nothing happens
}

// The task ends before cancel() runs: the result stands and nothing else is touched.
TEST_F(TaskHandleTest, CancelAfterTheEndKeepsTheResult) {
  auto handle = spawn_task(rt_.get_executor(), []() -> asio::awaitable<int> { co_return 5; });
  testing::run_and_wait(rt_.get_executor(), [&]() -> asio::awaitable<void> {
    while (!handle.finished()) {
      // Gives the thread back to the runtime between two checks instead of spinning on it.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  });
  // Both calls find `finished` set and emit no signal; finish() has already stored the 5, so the
  // late request changes nothing.
  handle.cancel();
  handle.cancel();
  EXPECT_EQ(join(handle), 5);
}

TEST_F(TaskHandleTest, DroppingTheHandleDoesNotCancel) {
  AsyncSignal go;
  std::promise<int> ended;
  {
    auto handle = spawn_task(rt_.get_executor(), [&]() -> asio::awaitable<void> {
      co_await go.wait();
      ended.set_value(3);
    });
  }
  go.notify();
  EXPECT_EQ(ended.get_future().get(), 3);
}

// A wait for the task's end that loses a race takes nothing: the end can be awaited again.
TEST_F(TaskHandleTest, JoinThatLosesARaceCanBeRepeated) {
  using namespace asio::experimental::awaitable_operators;
  AsyncSignal go;
  AsyncSignal other;
  auto handle = spawn_task(rt_.get_executor(), [&]() -> asio::awaitable<int> {
    co_await go.wait();
    co_return 9;
  });
  // `go` is still silent, so only the second branch can win, which is index 1. The operator then
  // cancels the losing join(), whose waiter leaves the task's queue without taking a result.
  other.notify();
  auto first = testing::run_and_wait(rt_.get_executor(), [&]() -> asio::awaitable<std::size_t> {
    auto result = co_await (handle.join() || other.wait());
    co_return result.index();
  });
  EXPECT_EQ(first, 1u);
  go.notify();
  EXPECT_EQ(join(handle), 9);
}

// A task cancelled while it waits for a lock leaves the queue; the lock stays usable.
TEST_F(TaskHandleTest, CancelledLockerDoesNotKeepTheLock) {
  AsyncMutex mutex;
  std::optional<AsyncMutex::Guard> held = mutex.try_lock();
  std::promise<void> queued;
  auto locker = spawn_task(rt_.get_executor(), [&]() -> asio::awaitable<void> {
    // Calling lock() and awaiting it are separate steps, so the test can be sure that the call was
    // made before it cancels.
    auto guard = mutex.lock();
    queued.set_value();
    co_await std::move(guard);
  });
  queued.get_future().wait();
  locker.cancel();
  EXPECT_FALSE(join(locker));
  // Released only after the locker has ended: had its place in the queue survived, the lock could
  // go to a task that no longer exists and try_lock() would fail.
  held.reset();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
}  // namespace kav
