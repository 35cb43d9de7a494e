#pragma once

// The local user's session commands: respond_to_consent answers the waiting
// connection request, disconnect_session ends the running session from the customer's
// side, request_elevation_restart relaunches the agent with administrator rights.
// respond_to_consent and disconnect_session hold AgentRuntime for their whole work,
// disconnect_session also across close_host_session.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/agent_state.h"
#include "app/dispatch.h"
#include "app/managed_states.h"
#include "core/error.h"
#include "platform/system/elevation_restart.h"
#include "session/session_host_interface.h"

namespace kav::session {

inline constexpr std::string_view customer_ended_reason = "Customer ended session";

boost::asio::awaitable<Status> respond_to_consent(app::SharedAgentRuntime& runtime,
                                                  std::string session_id, bool approved,
                                                  bool clipboard_approved,
                                                  bool file_transfer_approved);

// Always succeeds.
boost::asio::awaitable<void> disconnect_session(app::SharedAgentRuntime& runtime,
                                                session::SessionHost& session_host);

struct ConsentCommandServices {
  std::shared_ptr<session::SessionHost> session_host;
  // The OS's relaunch; tests give a fake.
  platform::ElevationRestart* elevation_restart = nullptr;
  // Ends the process once the elevated instance started: flushes the logs, stops the
  // toolbox's host process, then exits with 0 without the exit handling. Tests replace it.
  std::function<void(app::WaHost*)> exit_after_elevation;
};

// The product's exit: log::flush_all, shutdown_wa_host, std::_Exit(0).
void exit_for_elevated_instance(app::WaHost* wa_host);

// respond_to_consent, disconnect_session, request_elevation_restart.
void add_consent_command_rows(app::CommandTable& table, ConsentCommandServices services);

}  // namespace kav::session
