#include "core/repeat_limiter.h"

#include <gtest/gtest.h>

namespace kav {
namespace {

using namespace std::chrono_literals;
using Clock = RepeatLimiter::Clock;

TEST(RepeatLimiter, WritesTheFirstThenOncePerPeriodWithTheNumberHeldBack) {
  RepeatLimiter limiter(5s);
  const Clock::time_point t0{};
  struct Step {
    const char* message;
    Clock::duration at;
    bool write;
    std::uint64_t not_written;
  };
  const Step steps[] = {
      {"broken", 0ms, true, 0},    {"broken", 150ms, false, 1},  {"broken", 4999ms, false, 2},
      {"broken", 5000ms, true, 2}, {"broken", 5100ms, false, 1}, {"other", 5200ms, true, 0},
      {"broken", 5300ms, true, 0}, {"broken", 20s, true, 0},
  };
  for (const Step& step : steps) {
    const auto decision = limiter.check(step.message, t0 + step.at);
    EXPECT_EQ(decision.write, step.write) << step.message << " at " << step.at.count();
    EXPECT_EQ(decision.not_written, step.not_written) << step.message << " at " << step.at.count();
  }
}

TEST(RepeatLimiter, AFloodWritesOneLinePerPeriod) {
  RepeatLimiter limiter(5s);
  const Clock::time_point t0{};
  int written = 0;
  // A hostile sender: one occurrence every millisecond for a minute.
  for (int ms = 0; ms < 60'000; ++ms) {
    if (limiter.check("Viewer decode error: bad", t0 + std::chrono::milliseconds(ms)).write) {
      ++written;
    }
  }
  EXPECT_EQ(written, 12);
}

}  // namespace
}  // namespace kav
