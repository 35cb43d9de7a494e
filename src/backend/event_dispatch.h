#pragma once

// The agent's reaction to each event the backend sends over signaling: the connection
// request waits for the local user's consent, an approved request starts the host session,
// the technician's answer and candidates reach its peer connection, and the backend can
// end it. Unreadable events, and events that find no session to apply to, are dropped
// without a word; failures of a session start or of the answer are logged. Nothing here is
// pushed to the UI: the UI polls the agent status.
//
// Locks: AgentRuntime is held only for field updates and across closing a session, never
// across a start or a call into the WebRTC stack, and never together with a session's
// early-candidate lock.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/agent_state.h"
#include "backend/agent_loop.h"
#include "backend/signaling/signaling_client.h"
#include "build_info.h"
#include "core/settings.h"
#include "peer/ice_servers.h"
#include "session/session_host_interface.h"

namespace kav::backend {

// The public STUN server of the default ICE server list (a build setting).
inline constexpr std::string_view default_stun_url = build::default_stun_url;

// One server: urls an array holding the default STUN URL, no username, no credential.
std::vector<peer::IceServerConfig> default_ice_servers();

inline constexpr std::string_view start_failed_reason =
    "The remote desk could not start sharing its screen";

struct EventDispatchServices {
  std::shared_ptr<session::SessionHost> session_host;
  std::chrono::milliseconds viewer_connect_timeout = Durations{}.viewer_connect_timeout;
};

// Handles one event completely before it returns; reports nothing.
boost::asio::awaitable<void> handle_signaling_event(
    std::shared_ptr<app::SharedAgentRuntime> runtime, Sender<std::string> peer_closed_tx,
    SignalingEvent event, const EventDispatchServices& services);

// The dispatcher in the form the agent main loop takes it.
SignalingEventHandler make_signaling_event_handler(EventDispatchServices services);

}  // namespace kav::backend
