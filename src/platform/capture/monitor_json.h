#pragma once

// The two JSON forms of a display list. They differ on purpose and both are on the
// wire: the written form (record order, dpiScale as the shortest 32-bit text, so 1.1
// reads "1.1") and the value-tree form (keys in ascending byte order, dpiScale widened
// to 64 bits, so 1.1 reads "1.100000023841858").

#include <vector>

#include <nlohmann/json.hpp>

#include "core/text/json.h"
#include "platform/capture/monitor_info.h"

namespace kav::platform {

// One display as an object in record order: index, id, name, width, height, x, y,
// dpiScale, isPrimary.
void write_monitor(json::Writer& out, const MonitorInfo& monitor);

// Writes the member "monitors" into the object `out` is inside: a comma first only
// when the object already has a member, no white space, and the object stays open.
void write_monitors_field(json::Writer& out, const std::vector<MonitorInfo>& monitors);

// The value-tree form: an array of objects whose keys come out sorted.
nlohmann::json monitors_to_json(const std::vector<MonitorInfo>& monitors);

}  // namespace kav::platform
