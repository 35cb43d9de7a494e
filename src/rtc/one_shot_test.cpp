#include "rtc/one_shot.h"

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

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

}  // namespace
}  // namespace kav::rtc
