#include "backend/agent_status.h"

#include "core/text/json.h"
#include "platform/capture/monitor_json.h"
#include "platform/system/host_name.h"
#include "platform/system/process_elevation.h"

namespace kav::backend {

namespace {

// An absent text becomes an explicit null, so the key appears either way; an empty text is still a
// text and comes out as "".
void optional_text(json::Writer& out, std::string_view key,
                   const std::optional<std::string>& text) {
  out.key(key);
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

// Keys come out in the order of these calls, and the tests compare the exact text, so moving a
// line changes the answer's form.
void write_active_session(json::Writer& out, const app::ActiveSessionInfo& s) {
  out.begin_object();
  out.key("sessionId").string(s.session_id);
  out.key("agentName").string(s.agent_name);
  out.key("agentEmail").string(s.agent_email);
  out.key("organizationName").string(s.organization_name);
  out.key("clipboardEnabled").boolean(s.clipboard_enabled);
  out.key("fileTransferEnabled").boolean(s.file_transfer_enabled);
  out.key("fps").u64(s.fps);
  out.key("bitrateKbps").u64(s.bitrate_kbps);
  out.key("uacActive").boolean(s.uac_active);
  out.end_object();
}

void write_pending_request(json::Writer& out, const PendingRequestInfo& r) {
  out.begin_object();
  out.key("sessionId").string(r.session_id);
  out.key("agentName").string(r.agent_name);
  out.key("agentEmail").string(r.agent_email);
  out.key("organizationName").string(r.organization_name);
  out.key("reason").string(r.reason);
  out.key("expiresAt").string(r.expires_at);
  out.key("requestClipboard").boolean(r.request_clipboard);
  out.key("requestFileTransfer").boolean(r.request_file_transfer);
  out.key("requestRemoteControl").boolean(r.request_remote_control);
  out.end_object();
}

// Sizes are written as whole 64-bit numbers: 5000000000, more than 32 bits can hold, keeps all its
// digits.
void write_pending_file(json::Writer& out, const session::PendingFileTransfer& f) {
  out.begin_object();
  out.key("transferId").string(f.transfer_id);
  out.key("fileName").string(f.file_name);
  out.key("fileSizeBytes").u64(f.file_size_bytes);
  out.key("receivedBytes").u64(f.received_bytes);
  out.key("status").string(f.status);
  // Only a failed transfer has one, so the other entries keep their form.
  if (f.error) out.key("error").string(*f.error);
  out.end_object();
}

}  // namespace

// The default stands in only for an absent reason. A reason of "" counts as given and is kept.
PendingRequestInfo pending_request_info(const app::ConnectionRequestPayload& request) {
  return PendingRequestInfo{
      .session_id = request.session_id,
      .agent_name = request.agent_name,
      .agent_email = request.agent_email,
      .organization_name = request.organization_name,
      .reason = request.reason.value_or(std::string(default_request_reason)),
      .expires_at = request.expires_at,
      .request_clipboard = request.requested_permissions.clipboard,
      .request_file_transfer = request.requested_permissions.file_transfer,
      .request_remote_control = request.requested_permissions.remote_control,
  };
}

// Both parameters are references that the coroutine keeps using after it suspends, so await it in
// the same expression when the environment is the default temporary.
boost::asio::awaitable<AgentStatus> read_agent_status(app::SharedAgentRuntime& runtime,
                                                      const StatusEnvironment& environment) {
  AgentStatus status;
  // The guard lives until the coroutine ends, so the session, the request and the configuration
  // are read with no other holder of the lock in between.
  auto state = co_await runtime.lock();
  // The stored record decides: without it a live session is ignored, and the file list stays empty
  // too.
  if (state->active_session) {
    status.active_session = *state->active_session;
    if (const auto& live = state->live_session) {
      auto& active = *status.active_session;
      // These loads replace the stored values in the copy only; the record in the runtime is
      // untouched. File transfer has no live counterpart here and keeps its stored value.
      active.fps = live->sent_fps->load();
      active.bitrate_kbps = live->sent_kbps->load();
      active.uac_active = live->secure_desktop->load();
      active.clipboard_enabled = live->clipboard_sync->load();
      // After AgentRuntime, held only for the copy.
      std::lock_guard files(live->pending_files->mutex);
      status.pending_files = live->pending_files->list;
    }
  }
  if (state->pending_request)
    status.pending_request = pending_request_info(*state->pending_request);
  status.kav_id = state->config.kav_id;
  status.connection_state = state->connection_state;
  // An empty std::function throws when called, hence the test first. The answer is fetched under
  // the runtime lock, so a slow one keeps other users of the runtime waiting.
  status.hostname = environment.host_name ? environment.host_name() : platform::resolve_host_name();
  status.is_elevated =
      environment.is_elevated ? environment.is_elevated() : platform::is_process_elevated();
  status.monitors = platform::copy_monitor_list(state->monitors);
  status.backend_url = state->config.backend_url;
  status.last_error = state->last_error;
  co_return status;
}

std::string agent_status_json(const AgentStatus& status) {
  json::Writer out;
  out.begin_object();
  optional_text(out, "kavId", status.kav_id);
  out.key("connectionState").string(status.connection_state);
  out.key("hostname").string(status.hostname);
  out.key("osVersion").string(status.os_version);
  out.key("isElevated").boolean(status.is_elevated);
  // This call supplies the key as well as the array, which is why no key is written before it.
  platform::write_monitors_field(out, status.monitors);
  out.key("backendUrl").string(status.backend_url);
  optional_text(out, "lastError", status.last_error);
  out.key("activeSession");
  if (status.active_session) {
    write_active_session(out, *status.active_session);
  } else {
    out.null();
  }
  out.key("pendingRequest");
  if (status.pending_request) {
    write_pending_request(out, *status.pending_request);
  } else {
    out.null();
  }
  out.key("pendingFiles").begin_array();
  for (const auto& file : status.pending_files) write_pending_file(out, file);
  out.end_array();
  out.end_object();
  return out.take();
}

// AgentStatus has no member for the device token, so it gets a read of its own, copied out while
// the lock is held.
boost::asio::awaitable<std::optional<std::string>> read_device_token(
    app::SharedAgentRuntime& runtime) {
  auto state = co_await runtime.lock();
  co_return state->config.device_token;
}

}  // namespace kav::backend
