#pragma once

// The ICE log: local and remote candidates, ICE state changes and the selected pair,
// each line tagged with the side ("host" or "viewer") and, where it has one, the time
// since the side's start instant.

#include <chrono>
#include <string>
#include <string_view>

#include "rtc/peer_connection.h"

namespace kav::peer {

inline constexpr std::string_view ice_log_target = "kav_voda_agent::ice_log";

// "new", "checking", ... as the WebRTC stack names them; "Unspecified" for the unset value.
std::string_view ice_state_name(rtc::IceConnectionState state);

// "(local) udp host 10.0.0.1:50000 <-> (remote) udp srflx 198.51.100.7:61000"
std::string format_selected_pair(const rtc::CandidatePair& pair);

void log_ice_candidate(std::string_view side, std::chrono::steady_clock::time_point start,
                       std::string_view candidate);
void log_remote_candidate(std::string_view side, std::string_view candidate);
void log_ice_state(std::string_view side, std::chrono::steady_clock::time_point start,
                   rtc::IceConnectionState state);
void log_selected_pair(std::string_view side, std::chrono::steady_clock::time_point start,
                       const rtc::CandidatePair& pair);

// Installs the selected-pair logger, then the ICE state logger, on the connection.
void install_ice_logging(rtc::PeerConnection& peer, std::string side,
                         std::chrono::steady_clock::time_point start);

}  // namespace kav::peer
