#include "platform/capture/displays.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/x11/xvfb_testing.h"
#include "support/env_testing.h"

namespace kav::platform {
namespace {

struct RectCase {
  std::int32_t x, y;
  std::int64_t width, height;
  std::uint32_t want_width, want_height;
  bool want_primary;
};

TEST(DisplaysTest, EnumeratedRecordRules) {
  const RectCase cases[] = {
      {0, 0, 1920, 1080, 1920, 1080, true},
      {1920, 0, 1280, 1024, 1280, 1024, false},
      {0, -1080, 1920, 1080, 1920, 1080, false},
      {-1280, 0, 1280, 1024, 1280, 1024, false},
      {0, 0, 0, 0, 1, 1, true},        // empty
      {10, 10, -5, -20, 1, 1, false},  // inverted
  };
  std::uint64_t index = 0;
  for (const RectCase& c : cases) {
    MonitorInfo m =
        enumerated_monitor(index, "OUT-" + std::to_string(index), c.x, c.y, c.width, c.height);
    SCOPED_TRACE(m.id);
    EXPECT_EQ(m.index, index);
    EXPECT_EQ(m.name, m.id);
    EXPECT_EQ(m.width, c.want_width);
    EXPECT_EQ(m.height, c.want_height);
    EXPECT_EQ(m.x, c.x);
    EXPECT_EQ(m.y, c.y);
    EXPECT_EQ(m.dpi_scale, 1.0F);
    EXPECT_EQ(m.is_primary, c.want_primary);
    ++index;
  }
}

TEST(DisplaysTest, NoDisplayIsAnError) {
  for (const char* value : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    kav::env::ScopedEnv env;
    if (value) {
      env.set("DISPLAY", value);
    } else {
      env.unset("DISPLAY");
    }
    auto result = make_display_enumerator()->enumerate_displays();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().text().find("DISPLAY"), std::string::npos);
  }
}

TEST(DisplaysTest, UnreachableDisplayIsAnError) {
  kav::env::ScopedEnv env;
  env.set("DISPLAY", ":65000");
  auto result = make_display_enumerator()->enumerate_displays();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "cannot open X display :65000");
}

TEST(DisplaysTest, XrandrMonitorsOfOwnXvfb) {
  OwnXvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  kav::env::ScopedEnv env;
  env.set("DISPLAY", xvfb.display());

  auto before = make_display_enumerator()->enumerate_displays();
  ASSERT_TRUE(before.has_value()) << before.error().long_form();
  ASSERT_EQ(before->size(), 1U);
  EXPECT_EQ((*before)[0], enumerated_monitor(0, "screen", 0, 0, 1280, 480));

  ASSERT_EQ(run_program({"xrandr", "--setmonitor", "LEFT", "640/169x480/127+0+0", "screen"}), 0);
  ASSERT_EQ(run_program({"xrandr", "--setmonitor", "RIGHT", "640/169x480/127+640+0", "none"}), 0);

  auto after = make_display_enumerator()->enumerate_displays();
  ASSERT_TRUE(after.has_value()) << after.error().long_form();
  std::vector<MonitorInfo> expected{
      {0, "LEFT", "LEFT", 640, 480, 0, 0, 1.0F, true},
      {1, "RIGHT", "RIGHT", 640, 480, 640, 0, 1.0F, false},
  };
  EXPECT_EQ(*after, expected);
}

}  // namespace
}  // namespace kav::platform
