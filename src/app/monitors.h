#pragma once

#include <vector>

#include "platform/capture/displays.h"
#include "platform/capture/monitor_info.h"

namespace kav::app {

// The display entry used when the displays cannot be enumerated.
platform::MonitorInfo fallback_monitor();

// The enumerated displays; an empty list stays empty. When the enumeration fails the
// error is dropped without a word and the list holds only the fallback entry.
std::vector<platform::MonitorInfo> list_monitors_or_default(platform::DisplayEnumerator& displays);

// The same with the OS's own display backend.
std::vector<platform::MonitorInfo> list_monitors_or_default();

}  // namespace kav::app
