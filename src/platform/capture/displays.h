#pragma once

// The display enumeration. Each backend lists the displays attached to the desktop,
// in the OS's own order, as MonitorInfo records; an empty list is a success.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "platform/capture/monitor_info.h"

namespace kav::platform {

class DisplayEnumerator {
 public:
  virtual ~DisplayEnumerator() = default;
  virtual Result<std::vector<MonitorInfo>> enumerate_displays() = 0;
};

// The backend of the OS the agent runs on.
std::unique_ptr<DisplayEnumerator> make_display_enumerator();

// Makes the window system's client library safe for use from several threads; the
// start-up calls it before anything else touches the display (enumeration runs again
// at session starts and in the capture loop).
void init_display_threads();

// The record of an enumerated display at list position `index`, from its device name
// and desktop rectangle: name equals id, an empty or inverted extent becomes 1, the
// scale is 1.0 and the display is primary exactly when it starts at 0,0.
MonitorInfo enumerated_monitor(std::uint64_t index, std::string device_name, std::int32_t x,
                               std::int32_t y, std::int64_t width, std::int64_t height);

}  // namespace kav::platform
