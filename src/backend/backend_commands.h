#pragma once

// The backend link's rows of the UI command table: the agent status and device token, the
// backend switch and the support chat. Each runs as a task of its own.

#include <memory>

#include "app/dispatch.h"
#include "backend/agent_status.h"
#include "backend/backend_switch.h"
#include "backend/signing/signed_request.h"
#include "session/session_host_interface.h"

namespace kav::backend {

struct BackendCommandServices {
  std::shared_ptr<session::SessionHost> session_host;
  StatusEnvironment status;
  BackendSwitchEnvironment backend_switch;
  SignedRequestOptions requests;
};

// get_agent_status, get_device_token, reconnect_backend, support_messages,
// send_support_message.
void add_backend_command_rows(app::CommandTable& table, BackendCommandServices services);

}  // namespace kav::backend
