#include "backend/event_dispatch.h"

#include <utility>

#include <fmt/format.h>

#include "backend/signaling/signaling_payloads.h"
#include "core/async/spawn.h"
#include "core/log.h"
#include "peer/ice_log.h"
#include "peer/ice_policy.h"
#include "session/host_session.h"
#include "session/viewer_watchdog.h"

namespace kav::backend {

namespace {

using boost::asio::awaitable;

// A payload key as a value tree reads it: the last member of that name; none when the
// payload is not an object.
const json::Value* payload_key(const json::Value& payload, std::string_view key) {
  const json::Object* object = payload.object();
  if (object == nullptr) return nullptr;
  const json::Value* found = nullptr;
  for (const auto& [name, value] : *object) {
    // There is no early exit, so in {"a":1,"a":2} the key a gives 2. The pointer leads into the
    // payload and is valid only as long as that is.
    if (name == key) found = &value;
  }
  return found;
}

std::vector<peer::IceServerConfig> ice_servers_of(const json::Value& payload) {
  const json::Value* given = payload_key(payload, "iceServers");
  if (given == nullptr) return default_ice_servers();
  auto servers = peer::read_ice_servers(*given);
  if (!servers) return default_ice_servers();
  return std::move(*servers);  // an empty list stays empty: no ICE server at all
}

// Only the JSON value true turns relaying on; "true", 1, null and a missing key all give false.
bool relay_only_of(const json::Value& payload) {
  const json::Value* given = payload_key(payload, "enforceTurnRelay");
  const bool* flag = given ? std::get_if<bool>(&given->v) : nullptr;
  return flag != nullptr && *flag;
}

// The names match exactly, including case. A type that was readable but has no counterpart here,
// such as Unspecified, gives an error instead of a silent drop, so the answer handler can log it.
Result<rtc::SessionDescription> to_rtc(const RtcSessionDescription& description) {
  rtc::SessionDescription out;
  out.sdp = description.sdp;
  if (description.type == "offer") {
    out.type = rtc::SdpType::offer;
  } else if (description.type == "pranswer") {
    out.type = rtc::SdpType::pranswer;
  } else if (description.type == "answer") {
    out.type = rtc::SdpType::answer;
  } else if (description.type == "rollback") {
    out.type = rtc::SdpType::rollback;
  } else {
    return fail(fmt::format("the description type {} cannot be applied", description.type));
  }
  return out;
}

// The values are positional and must keep the order in which rtc::IceCandidateInit takes them.
rtc::IceCandidateInit to_rtc(RtcIceCandidateInit candidate) {
  return rtc::IceCandidateInit{std::move(candidate.candidate), std::move(candidate.sdp_mid),
                               candidate.sdp_m_line_index, std::move(candidate.username_fragment)};
}

// The live session's handle, taken under the lock and used after it.
awaitable<std::shared_ptr<app::HostSession>> live_session(app::SharedAgentRuntime& runtime) {
  // The copy shares ownership: if another task clears live_session meanwhile, the object stays
  // valid for the caller, though it may already be closed.
  auto state = co_await runtime.lock();
  co_return state->live_session;
}

// Parsing comes before the lock, so an unreadable request leaves the state untouched. A readable
// one replaces any request still waiting, whatever the connection state was.
awaitable<void> on_connection_request(app::SharedAgentRuntime& runtime,
                                      const json::Value& payload) {
  // The payload holds the session token: it is never logged.
  auto request = read_connection_request(payload);
  if (!request) co_return;
  auto state = co_await runtime.lock();
  state->pending_request = std::move(*request);
  state->connection_state = std::string(app::connection_state::pending_consent);
}

awaitable<void> on_approved(app::SharedAgentRuntime& runtime,
                            const Sender<std::string>& peer_closed_tx, const json::Value& payload,
                            const EventDispatchServices& services) {
  auto ice_servers = ice_servers_of(payload);
  const bool relay_only = relay_only_of(payload);

  std::optional<app::ApprovedRequest> approved;
  std::optional<app::SignalingSender> signaling_tx;
  {
    auto state = co_await runtime.lock();
    approved = std::exchange(state->approved_request, std::nullopt);
    signaling_tx = state->signaling_tx;
    if (!approved || !signaling_tx) co_return;  // an approved request taken out is dropped
    // A session still running would go on streaming where neither the UI nor the
    // peer-closed path can reach it: it ends before the new one starts.
    if (auto old = std::exchange(state->live_session, nullptr)) {
      state->active_session.reset();
      co_await services.session_host->close_host_session(std::move(old));
    }
  }

  const app::ConnectionRequestPayload& request = approved->request;
  // Built before the co_await: a temporary in its operand is not safe with GCC 12.
  session::HostSessionStart start{
      .session_id = request.session_id,
      .session_token = request.session_token,
      .ice_servers = std::move(ice_servers),
      .relay_only = relay_only,
      .clipboard_approved = approved->clipboard_approved,
      .file_transfer_approved = approved->file_transfer_approved,
      .remote_control = request.requested_permissions.remote_control,
      .signaling_tx = *signaling_tx,
      .peer_closed_tx = peer_closed_tx,
  };
  auto started = co_await services.session_host->start_host_session(std::move(start));
  if (!started) {
    const std::string cause = started.error().long_form();
    log::get("kav_voda_agent")->error("Failed starting WebRTC peer session: {}", cause);
    (void)send_signaling_event(
        *signaling_tx, "session:terminate",
        {{"reason", start_failed_reason}, {"sessionId", request.session_id}});
    auto state = co_await runtime.lock();
    state->last_error = fmt::format("WebRTC failed: {}", cause);
    state->connection_state = std::string(app::connection_state::online);
    co_return;
  }

  std::shared_ptr<app::HostSession> session = std::move(*started);
  spawn(co_await boost::asio::this_coro::executor,
        session::viewer_connect_watchdog(request.session_id, session, peer_closed_tx,
                                         services.viewer_connect_timeout));
  auto state = co_await runtime.lock();
  state->connection_state = std::string(app::connection_state::in_session);
  state->active_session = app::ActiveSessionInfo{
      .session_id = request.session_id,
      .agent_name = request.agent_name,
      .agent_email = request.agent_email,
      .organization_name = request.organization_name,
      .clipboard_enabled = approved->clipboard_approved,
      .file_transfer_enabled = approved->file_transfer_approved,
  };
  state->live_session = std::move(session);
}

// A missing or unreadable description, or no session with a peer connection, ends the handler
// before anything is changed.
awaitable<void> on_answer(app::SharedAgentRuntime& runtime, const json::Value& payload) {
  const json::Value* given = payload_key(payload, "sdp");
  if (given == nullptr) co_return;
  auto description = read_session_description(*given);
  if (!description) co_return;
  auto session = co_await live_session(runtime);
  if (!session || !session->peer_connection) co_return;

  // Every type that reads goes on: the stack decides whether it fits the connection's state.
  auto applied = to_rtc(*description);
  // A type that cannot be converted and a refusal by the stack end in the same Status, so one
  // branch logs both and keeps the queue.
  Status set = applied ? Status{} : Status(std::unexpected(applied.error()));
  if (applied) set = co_await session->peer_connection->set_remote_description(std::move(*applied));
  if (!set) {
    // The queued candidates stay for a later answer.
    log::get("kav_voda_agent")->error("Failed applying WebRTC answer: {}", set.error().long_form());
    co_return;
  }
  // Held across the whole flush, so candidates keep their order of arrival.
  auto& early = *session->pending_remote_candidates;
  auto guard = co_await early.mutex.lock();
  // The exchange leaves the list empty, so a later answer does not add the same candidates twice.
  // Results of the single adds are ignored: one refused candidate does not stop the rest.
  auto queued = std::exchange(early.list, {});
  for (auto& candidate : queued) {
    (void)co_await session->peer_connection->add_ice_candidate(std::move(candidate));
  }
}

awaitable<void> on_candidate(app::SharedAgentRuntime& runtime, const json::Value& payload) {
  const json::Value* given = payload_key(payload, "candidate");
  if (given == nullptr) co_return;
  auto candidate = read_ice_candidate(*given);
  if (!candidate || !peer::fits_candidate_line(candidate->candidate)) co_return;
  auto session = co_await live_session(runtime);
  if (!session) co_return;

  peer::log_remote_candidate("host", candidate->candidate);
  if (!session->peer_connection) co_return;
  if (!session->peer_connection->has_remote_description()) {
    auto& early = *session->pending_remote_candidates;
    auto guard = co_await early.mutex.lock();
    if (early.list.size() < session::EarlyCandidates::max_count) {
      early.list.push_back(to_rtc(std::move(*candidate)));
    }
    co_return;
  }
  (void)co_await session->peer_connection->add_ice_candidate(to_rtc(std::move(*candidate)));
}

// Ends whatever is running without comparing session ids. approved_request and last_error are left
// alone, so a request approved by then can still start later.
awaitable<void> on_session_end(app::SharedAgentRuntime& runtime,
                               const EventDispatchServices& services) {
  auto state = co_await runtime.lock();
  state->pending_request.reset();
  state->active_session.reset();
  if (auto live = std::exchange(state->live_session, nullptr)) {
    co_await services.session_host->close_host_session(std::move(live));
  }
  // A present sender stands for a working signaling connection: with one the agent is online,
  // without one offline.
  state->connection_state = std::string(state->signaling_tx ? app::connection_state::online
                                                            : app::connection_state::offline);
}

}  // namespace

std::vector<peer::IceServerConfig> default_ice_servers() {
  peer::IceServerConfig server;
  server.urls.v = json::Array{json::Value{std::string(default_stun_url)}};
  return {std::move(server)};
}

// The pointer, the sender and the event are held by value in this coroutine's frame, so the
// references passed to the handlers stay valid while they are suspended. services is only a
// reference: the caller must keep it alive until the call completes. Names match exactly, and an
// unknown one does nothing.
awaitable<void> handle_signaling_event(std::shared_ptr<app::SharedAgentRuntime> runtime,
                                       Sender<std::string> peer_closed_tx, SignalingEvent event,
                                       const EventDispatchServices& services) {
  const std::string& name = event.name;
  if (name == "session:connection_request") {
    co_await on_connection_request(*runtime, event.payload);
  } else if (name == "session:approved") {
    co_await on_approved(*runtime, peer_closed_tx, event.payload, services);
  } else if (name == "webrtc:answer") {
    co_await on_answer(*runtime, event.payload);
  } else if (name == "webrtc:ice_candidate") {
    co_await on_candidate(*runtime, event.payload);
  } else if (name == "session:expired" || name == "session:terminated") {
    co_await on_session_end(*runtime, services);
  }
}

namespace {

// The frame owns the services, so the call does not depend on the caller's function object.
awaitable<void> handle_with(std::shared_ptr<const EventDispatchServices> services,
                            std::shared_ptr<app::SharedAgentRuntime> runtime,
                            Sender<std::string> peer_closed_tx, SignalingEvent event) {
  co_await handle_signaling_event(std::move(runtime), std::move(peer_closed_tx), std::move(event),
                                  *services);
}

}  // namespace

// The services are moved once into a shared read-only object; each call then copies just the
// pointer into its own frame.
SignalingEventHandler make_signaling_event_handler(EventDispatchServices services) {
  auto shared = std::make_shared<const EventDispatchServices>(std::move(services));
  return [shared](std::shared_ptr<app::SharedAgentRuntime> runtime,
                  Sender<std::string> peer_closed_tx, SignalingEvent event) {
    return handle_with(shared, std::move(runtime), std::move(peer_closed_tx), std::move(event));
  };
}

}  // namespace kav::backend
