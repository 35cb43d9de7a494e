#include "core/async/async_mutex.h"

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/runtime.h"

namespace kav {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Lockers queue from the test thread in a known order, each on a strand of its own over a
// four-thread runtime; every holder lets go from yet another strand. The lock must pass in
// exactly the order of arrival, one holder at a time.
TEST(AsyncMutexTest, HandsOverInArrivalOrderAcrossThreads) {
  Runtime rt(4);
  AsyncMutex mutex;
  constexpr int kLockers = 64;
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> inside = 0;
  std::atomic<bool> overlap = false;
  std::promise<void> all_done;

  std::optional<AsyncMutex::Guard> first = mutex.try_lock();
  ASSERT_TRUE(first.has_value());
  for (int i = 0; i < kLockers; ++i) {
    mutex.async_lock(asio::bind_executor(asio::make_strand(rt.get_executor()),
                                         [&, i](error_code ec, AsyncMutex::Guard guard) {
                                           ASSERT_FALSE(ec);
                                           if (inside.fetch_add(1) != 0) overlap = true;
                                           {
                                             std::lock_guard lock(order_mutex);
                                             order.push_back(i);
                                           }
                                           asio::post(asio::make_strand(rt.get_executor()),
                                                      [&, i, guard = std::move(guard)]() mutable {
                                                        inside.fetch_sub(1);
                                                        guard.unlock();
                                                        if (i == kLockers - 1) all_done.set_value();
                                                      });
                                         }));
  }
  first.reset();
  all_done.get_future().wait();

  EXPECT_FALSE(overlap);
  std::vector<int> expected;
  for (int i = 0; i < kLockers; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// Coroutines on several runtime threads fight for the lock and yield while holding it.
TEST(AsyncMutexTest, ExcludesCoroutinesOnSeveralThreads) {
  Runtime rt(4);
  AsyncMutex mutex;
  constexpr int kTasks = 8;
  constexpr int kRounds = 200;
  int counter = 0;  // guarded by `mutex` alone
  std::atomic<bool> overlap = false;
  std::atomic<int> inside = 0;

  std::vector<std::promise<void>> promises(kTasks);
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(
        asio::make_strand(rt.get_executor()),
        [&]() -> asio::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            AsyncMutex::Guard guard = co_await mutex.lock();
            if (inside.fetch_add(1) != 0) overlap = true;
            int seen = counter;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            counter = seen + 1;
            inside.fetch_sub(1);
          }
        },
        [&promises, t](std::exception_ptr error) {
          if (error) {
            promises[t].set_exception(error);
          } else {
            promises[t].set_value();
          }
        });
  }
  for (auto& promise : promises) promise.get_future().get();

  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, kTasks * kRounds);
}

// Between the hand-over and the new holder's resumption the lock is taken: neither try_lock
// nor a later locker can get in first.
TEST(AsyncMutexTest, NoBargingDuringHandOver) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<char> order;
  std::optional<AsyncMutex::Guard> held = mutex.try_lock();
  ASSERT_TRUE(held);

  mutex.async_lock(asio::bind_executor(io, [&](error_code ec, AsyncMutex::Guard) {
    EXPECT_FALSE(ec);
    order.push_back('A');
  }));
  held.reset();  // handed to A, which has not run yet
  EXPECT_FALSE(mutex.try_lock().has_value());
  mutex.async_lock(asio::bind_executor(io, [&](error_code ec, AsyncMutex::Guard) {
    EXPECT_FALSE(ec);
    order.push_back('B');
  }));
  io.run();

  EXPECT_EQ(order, (std::vector<char>{'A', 'B'}));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

// A cancelled locker gets operation_aborted and no lock, both while it queues and after the
// lock was already handed to it; the lock reaches the next locker and is never lost.
TEST(AsyncMutexTest, CancelledLockerLosesNothing) {
  for (bool handed_over_first : {false, true}) {
    SCOPED_TRACE(handed_over_first ? "cancelled after the hand-over" : "cancelled while queued");
    asio::io_context io;
    AsyncMutex mutex;
    asio::cancellation_signal cancel;
    std::optional<error_code> a_result;
    bool a_owned = true;
    bool b_locked = false;

    std::optional<AsyncMutex::Guard> held = mutex.try_lock();
    mutex.async_lock(asio::bind_cancellation_slot(
        cancel.slot(), asio::bind_executor(io, [&](error_code ec, AsyncMutex::Guard guard) {
          a_result = ec;
          a_owned = guard.owns_lock();
        })));
    mutex.async_lock(asio::bind_executor(
        io, [&](error_code ec, AsyncMutex::Guard guard) { b_locked = !ec && guard.owns_lock(); }));
    if (handed_over_first) {
      held.reset();
      cancel.emit(asio::cancellation_type::terminal);
    } else {
      cancel.emit(asio::cancellation_type::terminal);
      held.reset();
    }
    io.run();

    ASSERT_TRUE(a_result.has_value());
    EXPECT_EQ(*a_result, asio::error::operation_aborted);
    EXPECT_FALSE(a_owned);
    EXPECT_TRUE(b_locked);
    EXPECT_TRUE(mutex.try_lock().has_value());
  }
}

}  // namespace
}  // namespace kav
