#include "session/host_peer_events.h"

#include <utility>

#include "app/signaling_event.h"
#include "core/log.h"
#include "peer/ice_log.h"

namespace kav::session {

namespace {

long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

// The unspecified case leaves the switch, so it and any value outside the enum share the last
// return.
std::string_view peer_state_name(rtc::PeerConnectionState state) {
  switch (state) {
    case rtc::PeerConnectionState::new_:
      return "New";
    case rtc::PeerConnectionState::connecting:
      return "Connecting";
    case rtc::PeerConnectionState::connected:
      return "Connected";
    case rtc::PeerConnectionState::disconnected:
      return "Disconnected";
    case rtc::PeerConnectionState::failed:
      return "Failed";
    case rtc::PeerConnectionState::closed:
      return "Closed";
    case rtc::PeerConnectionState::unspecified:
      break;
  }
  return "Unspecified";
}

void on_host_connection_state(const HostStateArgs& args, rtc::PeerConnectionState state) {
  log::get(webrtc_peer_target)
      ->info("WebRTC state for {}: {} after {} ms", args.session_id, peer_state_name(state),
             elapsed_ms(args.start));
  // A viewer that has just connected has no earlier picture to build on, so the video must begin
  // with a keyframe.
  if (state == rtc::PeerConnectionState::connected) {
    args.keyframe_requested->store(true);
  } else if (state == rtc::PeerConnectionState::failed ||
             state == rtc::PeerConnectionState::closed) {
    // Failed followed by Closed comes through here twice and queues the id twice, so the receiver
    // has to put up with repeats. Disconnected is only logged, since a WebRTC connection can
    // recover from it.
    args.peer_alive->store(false);
    args.stop->store(true);
    (void)args.peer_closed_tx.send(std::string(args.session_id));  // receiver gone: dropped
  }
}

nlohmann::json ice_candidate_payload(std::string_view session_id,
                                     const rtc::IceCandidateInit& candidate) {
  nlohmann::json init = nlohmann::json::object();
  init["candidate"] = candidate.candidate;
  // An absent value is written as null, not left out.
  init["sdpMid"] = candidate.sdp_mid ? nlohmann::json(*candidate.sdp_mid) : nlohmann::json();
  init["sdpMLineIndex"] =
      candidate.sdp_mline_index ? nlohmann::json(*candidate.sdp_mline_index) : nlohmann::json();
  init["usernameFragment"] =
      candidate.username_fragment ? nlohmann::json(*candidate.username_fragment) : nlohmann::json();
  return {{"sessionId", std::string(session_id)}, {"candidate", std::move(init)}};
}

LocalCandidateGate::LocalCandidateGate(std::string session_id,
                                       std::chrono::steady_clock::time_point start,
                                       app::SignalingSender signaling_tx)
    : session_id_(std::move(session_id)), start_(start), signaling_tx_(std::move(signaling_tx)) {}

void LocalCandidateGate::on_candidate(std::optional<rtc::IceCandidateInit> candidate) {
  if (!candidate) return;  // end of gathering
  {
    std::lock_guard lock(mutex_);
    if (!open_) {
      held_.push_back(std::move(*candidate));
      return;
    }
  }
  // Runs outside the lock, which is enough because open_ never returns to false: by now
  // offer_sent() has flushed everything held.
  send(*candidate);
}

void LocalCandidateGate::offer_sent() {
  // Held under the lock while flushing, so a candidate that comes meanwhile queues behind.
  std::lock_guard lock(mutex_);
  // send() does not take mutex_, which is not recursive and is already held here.
  for (const auto& candidate : held_) send(candidate);
  held_.clear();
  open_ = true;
}

void LocalCandidateGate::send(const rtc::IceCandidateInit& candidate) {
  peer::log_ice_candidate("host", start_, candidate.candidate);
  (void)app::send_signaling_event(signaling_tx_, "webrtc:ice_candidate",
                                  ice_candidate_payload(session_id_, candidate));
}

}  // namespace kav::session
