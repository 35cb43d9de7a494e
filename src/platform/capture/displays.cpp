#include "platform/capture/displays.h"

#include <algorithm>
#include <limits>

namespace kav::platform {

namespace {

std::uint32_t extent(std::int64_t length) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(length, 1, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

MonitorInfo enumerated_monitor(std::uint64_t index, std::string device_name, std::int32_t x,
                               std::int32_t y, std::int64_t width, std::int64_t height) {
  MonitorInfo monitor;
  monitor.index = index;
  monitor.id = device_name;
  monitor.name = std::move(device_name);
  monitor.width = extent(width);
  monitor.height = extent(height);
  monitor.x = x;
  monitor.y = y;
  monitor.dpi_scale = 1.0F;
  monitor.is_primary = x == 0 && y == 0;
  return monitor;
}

}  // namespace kav::platform
