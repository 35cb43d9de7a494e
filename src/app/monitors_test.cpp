#include "app/monitors.h"

#include <gtest/gtest.h>

#include "core/text/json.h"
#include "platform/capture/fake_displays.h"
#include "platform/capture/monitor_json.h"

namespace kav::app {
namespace {

using platform::FakeDisplayEnumerator;
using platform::MonitorInfo;

TEST(MonitorsTest, EnumerationFailureGivesTheFallbackEntry) {
  FakeDisplayEnumerator displays(fail("CreateDXGIFactory1 failed"));
  std::vector<MonitorInfo> list = list_monitors_or_default(displays);
  json::Writer out;
  out.begin_object();
  platform::write_monitors_field(out, list);
  out.end_object();
  // Comparing the written JSON pins the field names, their order and the scale's form as 1.0,
  // along with the fallback's values.
  EXPECT_EQ(out.text(),
            R"({"monitors":[{"index":0,"id":"DISPLAY0","name":"Primary Display","width":1920,)"
            R"("height":1080,"x":0,"y":0,"dpiScale":1.0,"isPrimary":true}]})");
}

TEST(MonitorsTest, EnumeratedListIsKeptAsItIs) {
  FakeDisplayEnumerator none(std::vector<MonitorInfo>{});
  EXPECT_TRUE(list_monitors_or_default(none).empty());

  // The second entry has a negative x, which must survive as it is.
  std::vector<MonitorInfo> two{{0, "A", "A", 800, 600, 0, 0, 1.0F, true},
                               {1, "B", "B", 1, 1, -800, 0, 1.0F, false}};
  FakeDisplayEnumerator listed(two);
  EXPECT_EQ(list_monitors_or_default(listed), two);
}

}  // namespace
}  // namespace kav::app
