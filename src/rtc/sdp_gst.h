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

// The ids of a sending track, in the order the tracks were added.
struct TrackIds {
  std::string track_id;
  std::string stream_id;
};

// The k-th video section gets "a=msid:{stream} {track}" of the k-th entry (an entry with
// an empty track id leaves its section alone); its own a=msid lines go, and the msid of
// its a=ssrc lines follows. Other sections are unchanged.
std::string set_video_msids(std::string_view sdp, const std::vector<TrackIds>& tracks);

// webrtcbin's description object for a description, and back.
Result<GstWebRTCSessionDescription*> to_webrtcbin_description(const SessionDescription& desc);
SessionDescription from_webrtcbin_description(const GstWebRTCSessionDescription* desc);

}  // namespace kav::rtc
