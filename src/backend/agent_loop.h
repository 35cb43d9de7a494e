#pragma once

// The agent's one long-running task for the backend link. For as long as the process lives
// it registers, holds a signaling connection (device:auth after each acknowledgement,
// heartbeats, incoming events one at a time, sessions whose peer went away ended, the
// reconnect signal obeyed), tears down, pauses and begins again.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/agent_state.h"
#include "backend/device_registration.h"
#include "backend/signaling/signaling_client.h"
#include "core/settings.h"
#include "session/session_host_interface.h"

namespace kav::backend {

// The dispatcher of incoming events: awaited for each event with the runtime handle and the
// loop's sender of the peer-closed queue.
using SignalingEventHandler = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<app::SharedAgentRuntime>, Sender<std::string>, SignalingEvent)>;

// What the loop works with besides the shared state; the defaults are the product's own.
struct AgentLoopServices {
  std::shared_ptr<session::SessionHost> session_host;
  // Until the event dispatcher exists, events are dropped.
  SignalingEventHandler handle_event;
  RegistrationEnvironment registration = default_registration_environment();
  std::function<bool()> is_elevated;  // empty: is_process_elevated
  Durations durations;
};

// The payloads the loop emits (key-sorted value trees).
nlohmann::json device_auth_payload(const std::string& device_token, bool is_elevated,
                                   const std::vector<platform::MonitorInfo>& monitors);
nlohmann::json device_heartbeat_payload(bool is_elevated,
                                        const std::vector<platform::MonitorInfo>& monitors);

// Never returns.
boost::asio::awaitable<void> run_agent_loop(app::AgentTaskStart start, AgentLoopServices services);

}  // namespace kav::backend
