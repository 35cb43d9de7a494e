#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kav::platform {

// One display of the machine, as the agent reports it to the backend and the UI.
struct MonitorInfo {
  std::uint64_t index = 0;  // position in the display list, from 0
  std::string id;           // the display's device name
  std::string name;         // for enumerated displays the same text as id
  std::uint32_t width = 1;  // desktop rectangle in pixels, never below 1
  std::uint32_t height = 1;
  std::int32_t x = 0;  // top-left corner on the virtual desktop
  std::int32_t y = 0;
  float dpi_scale = 1.0F;
  bool is_primary = false;  // the rectangle starts at exactly 0,0 (not the OS flag)

  bool operator==(const MonitorInfo&) const = default;
};

// A copy that outlives the lock guarding the list it was taken from.
inline std::vector<MonitorInfo> copy_monitor_list(const std::vector<MonitorInfo>& monitors) {
  return monitors;
}

}  // namespace kav::platform
