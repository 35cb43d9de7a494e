#pragma once

#include <optional>
#include <string>

#include <gst/gst.h>

#include "app/log/log_filter.h"

namespace kav::app {

// GStreamer's debug log enters our sinks as events with the target "gst::<category>".
// GStreamer's info and fixme records are developer detail and arrive as debug, and so do
// its warnings and errors for an ordinary end (the peer's SCTP association lost) and for a
// peer's mDNS (".local") candidate that cannot be resolved.
// Nothing above GST_LEVEL_INFO is ever forwarded: from GST_LEVEL_DEBUG on, GStreamer
// prints TURN credentials.
std::string gst_target(const char* category);

// The event level of a GStreamer record; nullopt for records that are never forwarded.
std::optional<LogLevel> gst_level(GstDebugLevel level);

// GStreamer's threshold for the most verbose event level our filters can pass for its
// targets: the highest GStreamer level whose records could still be written.
GstDebugLevel gst_threshold_for(LogLevel most_verbose);

// Replaces GStreamer's standard log function (stderr) by ours and sets its default
// threshold. Works before and after gst_init.
void install_gst_log_bridge(LogLevel most_verbose);

}  // namespace kav::app
