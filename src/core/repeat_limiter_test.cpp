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
      {"broken", 0ms, true, 0},     {"broken", 150ms, false, 1},  {"broken", 4999ms, false, 2},
      {"broken", 5000ms, true, 2},  {"broken", 5100ms, false, 1}, {"other", 5200ms, true, 0},
      {"broken", 5300ms, false, 2}, {"other", 5400ms, false, 1},  {"broken", 10s, true, 2},
      {"other", 10300ms, true, 1},  {"broken", 20s, true, 0},
  };
  for (const Step& step : steps) {
    const auto decision = limiter.check(step.message, t0 + step.at);
    EXPECT_EQ(decision.write, step.write) << step.message << " at " << step.at.count();
    EXPECT_EQ(decision.not_written, step.not_written) << step.message << " at " << step.at.count();
  }
}

// Two capture errors that take turns are each held back, and written again with their
// own counts.
TEST(RepeatLimiter, TextsThatTakeTurnsAreLimitedEachOnItsOwn) {
  RepeatLimiter limiter(5s);
  const Clock::time_point t0{};
  int written = 0;
  for (int i = 0; i < 20; ++i) {
    const char* text = i % 2 ? "Capture loop error: b" : "Capture loop error: a";
    if (limiter.check(text, t0 + i * 150ms).write) ++written;
  }
  EXPECT_EQ(written, 2);
  EXPECT_EQ(limiter.check("Capture loop error: a", t0 + 5s).not_written, 9u);
  EXPECT_EQ(limiter.check("Capture loop error: b", t0 + 5200ms).not_written, 9u);

  // The table is bounded: the text seen longest ago makes way, and is new when it returns.
  RepeatLimiter small(5s, 2);
  EXPECT_TRUE(small.check("a", t0).write);
  EXPECT_TRUE(small.check("b", t0 + 1ms).write);
  EXPECT_FALSE(small.check("a", t0 + 2ms).write);
  EXPECT_TRUE(small.check("c", t0 + 3ms).write);  // "b" makes way
  EXPECT_FALSE(small.check("a", t0 + 4ms).write);
  const auto b = small.check("b", t0 + 5ms);
  EXPECT_TRUE(b.write);
  EXPECT_EQ(b.not_written, 0u);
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
