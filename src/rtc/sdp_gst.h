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

// Sets `a=max-message-size` on every data-channel m-line (webrtcbin writes none). What
// we announce to the peer is received_message_size; what webrtcbin is given for its
// own descriptions and the peer's is max_message_size, as webrtcbin caps our sends by
// them (the channels check the peer's own announcement themselves).
void set_max_message_size(GstWebRTCSessionDescription* desc, std::size_t size);
// The size the peer's description announces; max_message_size for 0 (no limit) and
// without the attribute: Chromium's answers carry none, yet it takes 256 KiB.
std::size_t peer_max_message_size(std::string_view sdp);
// The ids of a sending track, in the order the tracks were added.
struct TrackIds {
  std::string track_id;
  std::string stream_id;
};

// The k-th video section gets "a=msid:{stream} {track}" of the k-th entry (an entry with
// an empty track id leaves its section alone); its own a=msid lines go, and the msid of
// its a=ssrc lines follows. Other sections are unchanged.
std::string set_video_msids(std::string_view sdp, const std::vector<TrackIds>& tracks);

// A candidate line ("candidate:...", with or without "a=") as libnice reads it, which is
// where the stack hands the peer's lines: fields split at every blank (two blanks hold an
// empty field), six in their places, then key and value pairs, among which "typ" gives the
// type (the last one counts). A line whose pairs do not come out even, or that has no type,
// is no candidate to libnice. The fields view the line; nothing past them is kept.
struct CandidateLine {
  std::string_view foundation;
  std::string_view component;
  std::string_view transport;
  std::string_view priority;
  std::string_view address;
  std::string_view port;
  std::string_view type;
};
std::optional<CandidateLine> read_candidate_line(std::string_view line);

// True for a candidate line that libnice reads as a relay candidate.
bool is_relay_candidate(std::string_view line);

// webrtcbin's description object for a description, and back.
Result<GstWebRTCSessionDescription*> to_webrtcbin_description(const SessionDescription& desc);
SessionDescription from_webrtcbin_description(const GstWebRTCSessionDescription* desc);

}  // namespace kav::rtc
