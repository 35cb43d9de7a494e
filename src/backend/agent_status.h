#pragma once

// What the UI learns about the agent: one consistent snapshot of the link, the machine and
// the hosted session, gathered under one hold of the AgentRuntime lock and written in the
// record's own field order after the lock is released. It leaves out on purpose what the
// page has no use for: the session token, the technician's id and the remote-control ask.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/agent_state.h"
#include "platform/capture/monitor_info.h"
#include "session/host_session.h"

namespace kav::backend {

inline constexpr std::string_view default_request_reason = "Technical support assistance";
inline constexpr std::string_view status_os_version = "Windows Desktop (x64)";

// The waiting connection request as the local user sees it.
struct PendingRequestInfo {
  std::string session_id;
  std::string agent_name;
  std::string agent_email;
  std::string organization_name;
  std::string reason;
  std::string expires_at;
  bool request_clipboard = false;
  bool request_file_transfer = false;
  // After the keys above: whether the technician asks to control the screen.
  bool request_remote_control = false;
};

struct AgentStatus {
  std::optional<std::string> kav_id;
  std::string connection_state;
  std::string hostname;
  std::string os_version{status_os_version};
  bool is_elevated = false;
  std::vector<platform::MonitorInfo> monitors;
  std::string backend_url;
  std::optional<std::string> last_error;
  std::optional<app::ActiveSessionInfo> active_session;
  std::optional<PendingRequestInfo> pending_request;
  std::vector<session::PendingFileTransfer> pending_files;
};

// The machine questions of the status; tests script them.
struct StatusEnvironment {
  std::function<std::string()> host_name;  // empty: resolve_host_name
  std::function<bool()> is_elevated;       // empty: is_process_elevated
};

PendingRequestInfo pending_request_info(const app::ConnectionRequestPayload& request);

boost::asio::awaitable<AgentStatus> read_agent_status(app::SharedAgentRuntime& runtime,
                                                      const StatusEnvironment& environment = {});

// Compact, members in field order; monitors as the written form of the display list.
std::string agent_status_json(const AgentStatus& status);

boost::asio::awaitable<std::optional<std::string>> read_device_token(
    app::SharedAgentRuntime& runtime);

}  // namespace kav::backend
