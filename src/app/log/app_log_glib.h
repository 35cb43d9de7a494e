#pragma once

#include <string>
#include <string_view>

#include <glib.h>

#include "app/log/log_filter.h"

namespace kav::app {

// GLib's logging (also the structured records of GTK and WebKit) enters our sinks as
// events with the target "glib::<domain>", or "glib::none" for a record without a
// domain (WebKitGTK logs that way).
std::string glib_target(std::string_view domain);

// error and critical → error, warning → warn, message and info → info, debug → debug.
LogLevel glib_level(GLogLevelFlags flags);

// Replaces GLib's log writer for the whole process; GLib allows this once.
void install_glib_log_bridge();

}  // namespace kav::app
