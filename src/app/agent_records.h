#pragma once

// Records of the backend link and the hosted session that the shared agent state holds.
// They are declared here, beside the state, because every subsystem reaches them through
// it; the Parts that own them give them their fields.

#include <memory>
#include <string>

#include "core/async_queue.h"

namespace kav::app {

// A sender of the outgoing signaling queue: one Socket.IO text frame per item.
using SignalingSender = Sender<std::string>;

// A connection request of the backend (its fields come with the backend link).
struct ConnectionRequestPayload {
  std::string session_id;
};

// A request the local user approved, with the two consents given with it.
struct ApprovedRequest {
  ConnectionRequestPayload request;
  bool clipboard_approved = false;
  bool file_transfer_approved = false;
};

// The running hosted session's record (its further fields come with the backend link).
struct ActiveSessionInfo {
  std::string session_id;
};

// The running host session, shared by its users (defined by the session host).
class HostSession;

}  // namespace kav::app
