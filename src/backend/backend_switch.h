#pragma once

// Points the agent at another backend, or at the same one again for a fresh connection:
// the new base URL is stored, the identity the old backend issued is forgotten, a running
// session ends, and once the configuration is saved the agent main loop is woken to drop
// its connection and register anew.

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/agent_config.h"
#include "app/agent_state.h"
#include "core/error.h"
#include "session/session_host_interface.h"

namespace kav::backend {

struct BackendSwitchEnvironment {
  std::function<Status(const app::PersistedAgentConfig&)> save_config;  // empty: save_agent_config
  std::string fallback_url;  // empty: the built-in backend URL
};

// All changes are made and saved under one hold of the AgentRuntime lock, a running session
// closed inside it. A failed save answers its error: the changes stay in memory and the loop
// is not woken. Otherwise the signal is raised once, after the lock is released.
boost::asio::awaitable<Status> switch_backend(app::SharedAgentRuntime& runtime,
                                              app::ReconnectNotify& reconnect,
                                              session::SessionHost& session_host,
                                              std::string backend_url,
                                              const BackendSwitchEnvironment& environment = {});

}  // namespace kav::backend
