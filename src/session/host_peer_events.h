#pragma once

// The units that react to the host's peer connection while a hosted session runs:
// the connection-state callback, the local-candidate callback and the
// keyframe requests of the viewer's RTCP feedback. None of them takes AgentRuntime or any
// lock beyond the candidate gate's and those inside sealing; none reports an error.
//
// RTCP feedback: a reader would loop over RTCP batches read from the track's RTP
// sender. Our WebRTC layer has no RTP sender to read from; it reports every Picture Loss
// Indication and Full Intra Request of the peer through the video track's keyframe-request
// callback instead, so the reader is that callback: each report raises the request, once
// per report (a batch with several is several reports of one raise). It ends when the
// connection closes, as the reader's failing read does.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/agent_records.h"
#include "core/async/async_queue.h"
#include "rtc/peer_connection.h"
#include "stream/stream_controls.h"

namespace kav::session {

inline constexpr std::string_view webrtc_peer_target = "kav_voda_agent::webrtc_peer";

// "New", "Connecting", "Connected", "Disconnected", "Failed", "Closed", "Unspecified".
std::string_view peer_state_name(rtc::PeerConnectionState state);

struct HostStateArgs {
  std::string session_id;
  std::chrono::steady_clock::time_point start;
  stream::Cell<bool> keyframe_requested;
  stream::Cell<bool> peer_alive;
  stream::Cell<bool> stop;
  Sender<std::string> peer_closed_tx;
};

// on_host_connection_state: logs each state; Connected raises the keyframe request;
// Failed and Closed clear peer_alive, set stop and queue the session id.
void on_host_connection_state(const HostStateArgs& args, rtc::PeerConnectionState state);

// Holds the local candidates the stack reports before webrtc:offer is queued and sends
// them right after it, in the order they came; later candidates go out at once.
class LocalCandidateGate {
 public:
  LocalCandidateGate(std::string session_id, std::chrono::steady_clock::time_point start,
                     app::SignalingSender signaling_tx);

  // The local-candidate callback (on_host_ice_candidate); the end of gathering sends nothing.
  void on_candidate(std::optional<rtc::IceCandidateInit> candidate);
  // Called right after the offer was queued: sends what was held, then opens the gate.
  void offer_sent();

 private:
  void send(const rtc::IceCandidateInit& candidate);

  const std::string session_id_;
  const std::chrono::steady_clock::time_point start_;
  const app::SignalingSender signaling_tx_;
  std::mutex mutex_;
  bool open_ = false;
  std::vector<rtc::IceCandidateInit> held_;
};

// The webrtc:ice_candidate payload: {sessionId, candidate: RTCIceCandidateInit}.
nlohmann::json ice_candidate_payload(std::string_view session_id,
                                     const rtc::IceCandidateInit& candidate);

}  // namespace kav::session
