#include "peer/ice_log.h"

#include <fmt/format.h>

#include "core/log.h"

namespace kav::peer {

namespace {

long long elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

}  // namespace

std::string_view ice_state_name(rtc::IceConnectionState state) {
  using S = rtc::IceConnectionState;
  switch (state) {
    case S::new_:
      return "new";
    case S::checking:
      return "checking";
    case S::connected:
      return "connected";
    case S::completed:
      return "completed";
    case S::disconnected:
      return "disconnected";
    case S::failed:
      return "failed";
    case S::closed:
      return "closed";
    case S::unspecified:
      break;
  }
  return "Unspecified";
}

std::string format_selected_pair(const rtc::CandidatePair& pair) {
  return fmt::format("(local) {} <-> (remote) {}", rtc::format_candidate(pair.local),
                     rtc::format_candidate(pair.remote));
}

void log_ice_candidate(std::string_view side, std::chrono::steady_clock::time_point start,
                       std::string_view candidate) {
  log::get(ice_log_target)
      ->info("[{}] local candidate after {} ms: {}", side, elapsed_ms(start), candidate);
}

void log_remote_candidate(std::string_view side, std::string_view candidate) {
  log::get(ice_log_target)->info("[{}] remote candidate: {}", side, candidate);
}

void log_ice_state(std::string_view side, std::chrono::steady_clock::time_point start,
                   rtc::IceConnectionState state) {
  log::get(ice_log_target)
      ->info("[{}] ICE state {} after {} ms", side, ice_state_name(state), elapsed_ms(start));
}

void log_selected_pair(std::string_view side, std::chrono::steady_clock::time_point start,
                       const rtc::CandidatePair& pair) {
  log::get(ice_log_target)
      ->info("[{}] ICE selected pair after {} ms: {}", side, elapsed_ms(start),
             format_selected_pair(pair));
}

void install_ice_logging(rtc::PeerConnection& peer, std::string side,
                         std::chrono::steady_clock::time_point start) {
  peer.set_on_selected_pair(
      [side, start](rtc::CandidatePair pair) { log_selected_pair(side, start, pair); });
  peer.set_on_ice_connection_state(
      [side, start](rtc::IceConnectionState state) { log_ice_state(side, start, state); });
}

}  // namespace kav::peer
