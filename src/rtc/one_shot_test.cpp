#include "rtc/one_shot.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/detached_access.h"
#include "core/async/runtime.h"
#include "support/async_testing.h"

namespace kav::rtc {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct RtcOneShot : ::testing::Test {
  asio::io_context io;
  OneShot<int>::Strand strand = asio::make_strand(asio::any_io_executor(io.get_executor()));

  int wait_for(const std::shared_ptr<OneShot<int>>& shot) {
    int got = 0;
    asio::co_spawn(io, shot->wait(), [&](std::exception_ptr, int value) { got = value; });
    io.run();
    return got;
  }
};

TEST_F(RtcOneShot, AReplyThatNeverComesEndsWithTheTimeoutValue) {
  auto shot = std::make_shared<OneShot<int>>(strand);
  shot->arm(5ms, -1);
  EXPECT_EQ(wait_for(shot), -1);
}

TEST_F(RtcOneShot, TheFirstReplyWinsAndStopsTheTimer) {
  auto shot = std::make_shared<OneShot<int>>(strand);
  shot->arm(1h, -1);  // io.run() returns only because the reply cancels this timer
  std::thread stack([shot] {
    shot->resolve(7);
    shot->resolve(8);
  });
  EXPECT_EQ(wait_for(shot), 7);
  stack.join();
}

TEST_F(RtcOneShot, AReplyBeforeTheWaitIsKept) {
  auto shot = std::make_shared<OneShot<int>>(strand);
  shot->arm(1h, -1);
  shot->resolve(3);
  EXPECT_EQ(wait_for(shot), 3);
}

// A stack thread that is still at work when the runtime ends: the waiter that owns the reply
// goes with the runtime, and the thread's reply, in the runtime's last moments or after it,
// touches nothing of it.
TEST(RtcOneShotLifetime, AWaiterLeftAtTheRuntimesEndGoesWithItAndTheReplyReachesNothing) {
  struct SetOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~SetOnExit() { *flag = true; }
  };
  auto runtime = std::make_unique<Runtime>(1);
  auto frame_gone = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> waiting;
  // Only the waiter and the reply hold the one-shot and its strand.
  auto reply = [&] {
    auto strand = asio::make_strand(asio::any_io_executor(runtime->get_executor()));
    auto shot = std::make_shared<OneShot<int>>(strand);
    shot->arm(1h, -1);
    DetachedAccess<OneShot<int>> access(strand, shot);
    asio::co_spawn(
        strand,
        [shot = std::move(shot), access, frame_gone, &waiting]() -> asio::awaitable<void> {
          ReleaseOnExit<OneShot<int>> stop_replying(access);
          SetOnExit on_exit{frame_gone};
          waiting.set_value();
          co_await shot->wait();
          ADD_FAILURE() << "the wait ended";
        },
        [](std::exception_ptr) {});
    return access;
  }();
  waiting.get_future().wait();
  int reached = 0;
  const auto answer = [&] {
    reply.visit([&](OneShot<int>& s) {
      ++reached;
      s.resolve(1);
    });
  };
  kav::testing::on_context_shutdown(runtime->context(), answer);
  runtime.reset();
  EXPECT_TRUE(*frame_gone) << "the waiter outlived its runtime";
  answer();
  EXPECT_EQ(reached, 0);
}

}  // namespace
}  // namespace kav::rtc
