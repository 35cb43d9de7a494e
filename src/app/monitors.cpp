/*
 * Lists the displays, falling back to one made-up 1920x1080 primary monitor when the enumeration
 * fails.
 */
#include "app/monitors.h"

namespace kav::app {

platform::MonitorInfo fallback_monitor() {
  return platform::MonitorInfo{
      .index = 0,
      .id = "DISPLAY0",
      .name = "Primary Display",
      .width = 1920,
      .height = 1080,
      .x = 0,
      .y = 0,
      .dpi_scale = 1.0F,
      .is_primary = true,
  };
}

std::vector<platform::MonitorInfo> list_monitors_or_default(platform::DisplayEnumerator& displays) {
  auto listed = displays.enumerate_displays();
  // Only an error brings the fallback; a successful but empty list is returned empty.
  if (!listed) return {fallback_monitor()};
  return std::move(*listed);
}

std::vector<platform::MonitorInfo> list_monitors_or_default() {
  return list_monitors_or_default(*platform::make_display_enumerator());
}

}  // namespace kav::app
