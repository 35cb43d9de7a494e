#include "viewer/decode_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "rtc/testing/rtc_testing.h"

namespace kav::viewer {
namespace {

using namespace std::chrono_literals;

// A body that runs until it is woken, holding `held` until it returns.
struct Body {
  std::shared_ptr<std::atomic<bool>> woken = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<int> held = std::make_shared<int>(0);

  std::move_only_function<void()> run(std::atomic<int>& finished) {
    return [woken = woken, held = held, &finished] {
      while (!woken->load()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(20ms);  // ends well after it was woken
      finished.fetch_add(1);
    };
  }
  std::function<void()> wake() {
    return [woken = woken] { woken->store(true); };
  }
};

TEST(DecodeThreads, AStopWakesEveryThreadAndCompletesOnlyOnceAllHaveEnded) {
  for (const bool blocking : {false, true}) {
    auto threads = std::make_shared<DecodeThreads>();
    std::atomic<int> finished{0};
    Body first, second;
    ASSERT_TRUE(threads->start("kav-test", first.run(finished), first.wake()));
    ASSERT_TRUE(threads->start("kav-test", second.run(finished), second.wake()));
    if (blocking) {
      threads->stop_blocking();
    } else {
      rtc::testing::TestRuntime runtime(1);
      runtime.run(threads->stop());
    }
    // Both ended, and what their bodies held was let go before.
    EXPECT_EQ(finished.load(), 2) << "blocking: " << blocking;
    EXPECT_EQ(first.held.use_count(), 1) << "blocking: " << blocking;
    EXPECT_EQ(second.held.use_count(), 1) << "blocking: " << blocking;
    // No thread starts after the stop.
    Body late;
    EXPECT_FALSE(threads->start("kav-test", late.run(finished), late.wake()));
    EXPECT_EQ(late.held.use_count(), 1);
  }
}

// A thread may hold the last reference to its own set (through the viewer it holds): it
// ends without joining itself.
TEST(DecodeThreads, AThreadThatHoldsTheLastReferenceEndsCleanly) {
  std::atomic<bool> done{false};
  std::weak_ptr<DecodeThreads> weak;
  {
    auto threads = std::make_shared<DecodeThreads>();
    weak = threads;
    ASSERT_TRUE(threads->start("kav-test",
                               [owner = threads, &done]() mutable {
                                 std::this_thread::sleep_for(20ms);
                                 owner.reset();
                                 done.store(true);
                               },
                               {}));
  }
  ASSERT_TRUE(rtc::testing::wait_until([&] { return done.load() && weak.expired(); }));
}

}  // namespace
}  // namespace kav::viewer
