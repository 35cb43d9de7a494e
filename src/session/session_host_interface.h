#pragma once

// The seam between the backend link and the session host: how the agent loop and the
// event dispatcher start and end hosted sessions. The session host implements it; tests use
// fake_session_host.h.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/agent_records.h"
#include "core/async/async_queue.h"
#include "core/error.h"
#include "peer/ice_servers.h"

namespace kav::session {

// Everything a session start takes, by name (the callers order them differently).
struct HostSessionStart {
  std::string session_id;
  std::string session_token;  // a secret: never logged
  std::vector<peer::IceServerConfig> ice_servers;
  bool relay_only = false;
  bool clipboard_approved = false;
  bool file_transfer_approved = false;
  // The technician asked to control the screen (requestedPermissions.remoteControl of the
  // approved request); without it the input channel injects nothing.
  bool remote_control = false;
  app::SignalingSender signaling_tx;
  Sender<std::string> peer_closed_tx;
};

class SessionHost {
 public:
  virtual ~SessionHost() = default;

  // Awaited without the AgentRuntime lock; changes nothing in AgentRuntime.
  virtual boost::asio::awaitable<Result<std::shared_ptr<app::HostSession>>> start_host_session(
      HostSessionStart start) = 0;

  // Ends the session and waits for its peer connection to close; never fails. Its callers
  // hold the AgentRuntime lock while they wait.
  virtual boost::asio::awaitable<void> close_host_session(
      std::shared_ptr<app::HostSession> session) = 0;
};

}  // namespace kav::session
