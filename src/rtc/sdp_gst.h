#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "core/error.h"
#include "rtc/peer_connection.h"

namespace kav::rtc {

// The mid and ICE user fragment of each m-line, in m-line order.
struct SdpMediaIds {
  std::vector<std::optional<std::string>> mids;
  std::vector<std::optional<std::string>> ufrags;
};

Result<SdpMediaIds> read_media_ids(std::string_view sdp);

// webrtcbin's description object for a description, and back.
Result<GstWebRTCSessionDescription*> to_webrtcbin_description(const SessionDescription& desc);
SessionDescription from_webrtcbin_description(const GstWebRTCSessionDescription* desc);

}  // namespace kav::rtc
