#pragma once

// The viewer's rows of the UI command table: viewer_create, viewer_close,
// viewer_request_keyframe, viewer_next_frame, viewer_set_remote_description,
// viewer_create_answer, viewer_add_ice_candidate, viewer_send, viewer_send_many and
// viewer_stats. Each runs as a task of its own and takes the managed ViewerRegistry.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/dispatch.h"
#include "core/text/json.h"
#include "rtc/peer_connection.h"
#include "viewer/viewer_peer.h"

namespace kav::viewer {

// The description as the page writes it; `type` is one of "offer", "pranswer", "answer",
// "rollback" and "Unspecified".
struct PageDescription {
  std::string type;
  std::string sdp;
};
Result<PageDescription> read_session_description(const json::Value& value);
// The description our layer applies; "Unspecified" and an empty rollback are refused here.
Result<rtc::SessionDescription> to_rtc_description(const PageDescription& description);

Result<rtc::IceCandidateInit> read_ice_candidate_init(const json::Value& value);

// The texts the stack reports candidate types as.
std::string_view candidate_type_text(rtc::CandidateType type);

// The answer of viewer_stats: counters read once each before the statistics request.
boost::asio::awaitable<std::string> viewer_stats_json(ViewerPeer& viewer);

// Waits for a picture whose sequence differs from `after`; empty when none came in time
// or the viewer stopped.
boost::asio::awaitable<std::vector<std::uint8_t>> next_viewer_frame(ViewerPeer& viewer,
                                                                    std::uint32_t after);

void add_viewer_command_rows(app::CommandTable& table, ViewerServices services);

}  // namespace kav::viewer
