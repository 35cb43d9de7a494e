#include "platform/capture/monitor_json.h"

#include <cmath>

namespace kav::platform {

void write_monitor(json::Writer& out, const MonitorInfo& monitor) {
  out.begin_object();
  out.key("index").u64(monitor.index);
  out.key("id").string(monitor.id);
  out.key("name").string(monitor.name);
  out.key("width").u64(monitor.width);
  out.key("height").u64(monitor.height);
  out.key("x").i64(monitor.x);
  out.key("y").i64(monitor.y);
  out.key("dpiScale").f32(monitor.dpi_scale);
  out.key("isPrimary").boolean(monitor.is_primary);
  out.end_object();
}

void write_monitors_field(json::Writer& out, const std::vector<MonitorInfo>& monitors) {
  out.key("monitors").begin_array();
  for (const MonitorInfo& monitor : monitors) write_monitor(out, monitor);
  out.end_array();
}

nlohmann::json monitors_to_json(const std::vector<MonitorInfo>& monitors) {
  nlohmann::json list = nlohmann::json::array();
  for (const MonitorInfo& monitor : monitors) {
    nlohmann::json entry = nlohmann::json::object();
    entry["index"] = monitor.index;
    entry["id"] = monitor.id;
    entry["name"] = monitor.name;
    entry["width"] = monitor.width;
    entry["height"] = monitor.height;
    entry["x"] = monitor.x;
    entry["y"] = monitor.y;
    // Widened as the value type holds it; a non-finite scale has no JSON number.
    if (std::isfinite(monitor.dpi_scale)) {
      entry["dpiScale"] = static_cast<double>(monitor.dpi_scale);
    } else {
      entry["dpiScale"] = nullptr;
    }
    entry["isPrimary"] = monitor.is_primary;
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace kav::platform
