#pragma once

#include <gst/gst.h>

#include "rtc/peer_connection.h"

namespace kav::rtc {

// The candidate pairs and candidates of a webrtcbin statistics reply. Local and remote
// candidate entries are both kept in `candidates`: webrtcbin 1.22 swaps their types,
// so only the ids a pair names tell which is which. A pair without a nominated field
// (webrtcbin 1.22 reports the selected pair only) counts as nominated.
StatsReport parse_webrtcbin_stats(const GstStructure* reply);

}  // namespace kav::rtc
