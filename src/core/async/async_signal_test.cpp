#include "core/async/async_signal.h"

#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/runtime.h"
#include "support/async_testing.h"

namespace kav {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

class AsyncSignalTest : public ::testing::Test {
 protected:
  // Queues a wait that records its outcome under `name`.
  void wait(char name) {
    signal_.async_wait(asio::bind_executor(
        io_, [this, name](error_code ec) { (ec ? aborted_ : woken_).push_back(name); }));
  }
  void wait_cancellable(char name, asio::cancellation_signal& cancel) {
    signal_.async_wait(asio::bind_cancellation_slot(
        cancel.slot(), asio::bind_executor(io_, [this, name](error_code ec) {
          (ec ? aborted_ : woken_).push_back(name);
        })));
  }
  void settle() {
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  AsyncSignal signal_;
  std::vector<char> woken_;
  std::vector<char> aborted_;
};

TEST_F(AsyncSignalTest, StoresOneWakeUpOnly) {
  signal_.notify();
  signal_.notify();
  wait('A');
  wait('B');
  settle();
  EXPECT_EQ(woken_, (std::vector<char>{'A'}));

  signal_.notify();
  settle();
  EXPECT_EQ(woken_, (std::vector<char>{'A', 'B'}));
}

TEST_F(AsyncSignalTest, TryWaitTakesTheStoredWakeUp) {
  EXPECT_FALSE(signal_.try_wait());
  signal_.notify();
  signal_.notify();
  EXPECT_TRUE(signal_.try_wait());
  EXPECT_FALSE(signal_.try_wait());  // taken: a later wait waits
  wait('A');
  settle();
  EXPECT_TRUE(woken_.empty());
  signal_.notify();  // goes to the waiter, not to the permit
  settle();
  EXPECT_EQ(woken_, (std::vector<char>{'A'}));
  EXPECT_FALSE(signal_.try_wait());
}

TEST_F(AsyncSignalTest, WakesTheOldestWaiterOnce) {
  wait('A');
  wait('B');
  settle();
  signal_.notify();
  settle();
  EXPECT_EQ(woken_, (std::vector<char>{'A'}));
  signal_.notify();
  settle();
  EXPECT_EQ(woken_, (std::vector<char>{'A', 'B'}));
  // Both wake-ups were used up by their waiters: nothing is stored.
  wait('C');
  settle();
  EXPECT_EQ(woken_.size(), 2u);
  signal_.notify();
  settle();
  EXPECT_EQ(woken_, (std::vector<char>{'A', 'B', 'C'}));
}

// A wait cancelled after the wake-up was already on its way to it gives the wake-up on: to
// the next waiter, or back to the stored permit.
TEST_F(AsyncSignalTest, CancelledWaiterPassesItsWakeUpOn) {
  asio::cancellation_signal cancel;
  wait_cancellable('A', cancel);
  wait('B');
  signal_.notify();  // chosen: A
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_EQ(aborted_, (std::vector<char>{'A'}));
  EXPECT_EQ(woken_, (std::vector<char>{'B'}));

  asio::cancellation_signal cancel_alone;
  wait_cancellable('C', cancel_alone);
  signal_.notify();
  cancel_alone.emit(asio::cancellation_type::terminal);
  settle();
  wait('D');  // takes the permit that C gave back
  settle();
  EXPECT_EQ(aborted_, (std::vector<char>{'A', 'C'}));
  EXPECT_EQ(woken_, (std::vector<char>{'B', 'D'}));
}

TEST_F(AsyncSignalTest, CancelledWhileQueuedTakesNoLaterWakeUp) {
  asio::cancellation_signal cancel;
  wait_cancellable('A', cancel);
  cancel.emit(asio::cancellation_type::terminal);
  signal_.notify();
  settle();
  EXPECT_EQ(aborted_, (std::vector<char>{'A'}));
  wait('B');
  settle();
  EXPECT_EQ(woken_, (std::vector<char>{'B'}));
}

TEST(AsyncSignalThreadsTest, NotifyFromAnotherThreadWakesACoroutine) {
  Runtime rt(2);
  AsyncSignal signal;
  std::thread notifier([&] { signal.notify(); });
  testing::run_and_wait(rt.get_executor(), signal.wait());
  notifier.join();
}

}  // namespace
}  // namespace kav
