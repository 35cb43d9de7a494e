#pragma once

// Enrols the PC with the backend: one signed POST to "{backend}/api/devices/register" that
// answers the device id, the kav id and the device token, which are stored in the
// configuration at once. Called at the start of every connection cycle.

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/agent_state.h"
#include "core/error.h"

namespace kav::backend {

// What a registration asks of the machine and the settings; tests script them.
struct RegistrationEnvironment {
  std::function<bool()> is_elevated;
  std::function<std::string()> host_name;
  std::function<Status(const app::PersistedAgentConfig&)> save_config;
  // The bound of the whole exchange.
  std::chrono::milliseconds timeout = std::chrono::seconds(15);
};

// The product's own: is_process_elevated, resolve_host_name, save_agent_config, 15 s.
RegistrationEnvironment default_registration_environment();

// The request body (keys in ascending byte order).
std::string registration_body(const std::string& hardware_fingerprint, const std::string& host_name,
                              bool is_elevated, const std::vector<platform::MonitorInfo>& monitors,
                              const std::string& organization_slug);

// The error's text is what the caller logs and stores in last_error.
boost::asio::awaitable<Status> register_device(app::SharedAgentRuntime& runtime,
                                               const RegistrationEnvironment& environment);

}  // namespace kav::backend
