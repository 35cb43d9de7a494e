#pragma once

// Records of the backend link and the hosted session that the shared agent state holds.
// They are declared here, beside the state, because every subsystem reaches them through
// it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async/async_queue.h"

namespace kav::session {
class HostSession;
}  // namespace kav::session

namespace kav::app {

// A sender of the outgoing signaling queue: one Socket.IO text frame per item.
using SignalingSender = Sender<std::string>;

// What a technician asks for with a connection request.
struct RequestedPermissions {
  bool remote_control = false;
  bool clipboard = false;
  bool file_transfer = false;
  bool operator==(const RequestedPermissions&) const = default;
};

// The payload of session:connection_request, fields in the record's order.
struct ConnectionRequestPayload {
  std::string session_id;
  std::string session_token;  // a secret: the session keys come from it; never logged
  std::string agent_id;
  std::string agent_name;
  std::string agent_email;
  std::string organization_name;
  std::optional<std::string> reason;
  std::string expires_at;
  RequestedPermissions requested_permissions;
  bool operator==(const ConnectionRequestPayload&) const = default;
};

// A request the local user approved, with the two consents given with it.
struct ApprovedRequest {
  ConnectionRequestPayload request;
  bool clipboard_approved = false;
  bool file_transfer_approved = false;
};

// The running hosted session as the agent status shows it; while a live session exists,
// the status reads the clipboard flag and the three figures from it instead.
struct ActiveSessionInfo {
  std::string session_id;
  std::string agent_name;
  std::string agent_email;
  std::string organization_name;
  bool clipboard_enabled = false;
  bool file_transfer_enabled = false;
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  bool uac_active = false;
  bool operator==(const ActiveSessionInfo&) const = default;
};

// The running host session, shared by its users (the session host defines it).
using HostSession = session::HostSession;

}  // namespace kav::app
