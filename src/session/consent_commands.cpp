#include "session/consent_commands.h"

#include <cstdlib>
#include <utility>

#include "app/signaling_event.h"
#include "core/async/runtime.h"
#include "core/log.h"

namespace kav::session {

namespace {

using boost::asio::awaitable;

}  // namespace

awaitable<Status> respond_to_consent(app::SharedAgentRuntime& runtime, std::string session_id,
                                     bool approved, bool clipboard_approved,
                                     bool file_transfer_approved) {
  // Held to the end, so that no second answer and no new request comes in between.
  auto state = co_await runtime.lock();
  // One answer per request: it is taken out now.
  auto request = std::exchange(state->pending_request, std::nullopt);
  // A repeated answer ends here, since an accepted first one took the request out.
  if (!request) co_return fail("No pending consent request");
  // An answer for another session (ids compared byte for byte) leaves the request waiting.
  if (request->session_id != session_id) {
    // Put back so that a stale id does not use up the request that is really waiting; a later call
    // with the right id still finds it.
    state->pending_request = std::move(request);
    co_return fail("Session ID mismatch");
  }
  // Without signaling the answer cannot go out; the request taken out stays discarded.
  if (!state->signaling_tx) co_return fail("Not connected to signaling server");
  // Clipboard and files count only with an approval.
  const bool clipboard = approved && clipboard_approved;
  // A denial overrides both flags: approved false with file_transfer_approved true sends false.
  const bool files = approved && file_transfer_approved;
  nlohmann::json payload = {{"clipboardApproved", clipboard},
                            {"decision", approved ? "APPROVED" : "DENIED"},
                            {"fileTransferApproved", files},
                            {"sessionId", session_id}};
  // Sent before the outcome is recorded: on failure approved_request and connection_state stay as
  // they were, though the pending request is gone.
  if (auto sent = app::send_signaling_event(*state->signaling_tx, "session:consent_response",
                                            std::move(payload));
      !sent) {
    co_return fail(sent.error());
  }
  if (approved) {
    // The backend's session:approved starts the session from this record.
    state->approved_request =
        app::ApprovedRequest{std::move(*request), clipboard_approved, file_transfer_approved};
    state->connection_state = std::string(app::connection_state::in_session);
  } else {
    // A request denied while a session runs leaves the shared screen shown as shared.
    state->connection_state = std::string(state->active_session ? app::connection_state::in_session
                                                                : app::connection_state::online);
  }
  co_return Status{};
}

awaitable<void> disconnect_session(app::SharedAgentRuntime& runtime,
                                   session::SessionHost& session_host) {
  // Held to the end, also while the session closes, so that a new request waits for it.
  auto state = co_await runtime.lock();
  // The backend learns first that the customer ended the session.
  if (auto active = std::exchange(state->active_session, std::nullopt);
      active && state->signaling_tx) {
    (void)app::send_signaling_event(
        *state->signaling_tx, "session:terminate",
        {{"reason", customer_ended_reason}, {"sessionId", active->session_id}});
  }
  // Then the live session closes: input, capture, the connection.
  if (auto live = std::exchange(state->live_session, nullptr)) {
    co_await session_host.close_host_session(std::move(live));
  }
  // Back to what the signaling connection allows.
  state->connection_state = std::string(state->signaling_tx ? app::connection_state::online
                                                            : app::connection_state::offline);
}

void exit_for_elevated_instance(app::WaHost* wa_host) {
  // std::_Exit below runs no destructors or atexit handlers, so buffered log lines have to be
  // written out by hand.
  log::flush_all();
  // Bounded by the toolbox's own shutdown; a no-op until the toolbox lands.
  if (wa_host != nullptr) app::shutdown_wa_host(*wa_host);
  // Once more, for lines logged during the shutdown above.
  log::flush_all();
  std::_Exit(0);
}

void add_consent_command_rows(app::CommandTable& table, ConsentCommandServices services) {
  auto shared = std::make_shared<const ConsentCommandServices>(std::move(services));

  table.add({"respond_to_consent", app::RunsOn::task, nullptr,
             [](const app::CommandCall& call) -> awaitable<app::Outcome> {
               auto state = call.state<app::SharedAgentRuntime>("state");
               if (!state) co_return app::failure(state);
               // Handed over by the shell; not used.
               auto peer_closed = call.state<app::PeerClosedSender>("peerClosedTx");
               // It must still be present: without it the command fails before the session id and
               // flags are read.
               if (!peer_closed) co_return app::failure(peer_closed);
               auto id = call.text("sessionId");
               if (!id) co_return app::failure(id);
               auto approved = call.flag("approved");
               if (!approved) co_return app::failure(approved);
               auto clipboard = call.flag("clipboardApproved");
               if (!clipboard) co_return app::failure(clipboard);
               auto files = call.flag("fileTransferApproved");
               if (!files) co_return app::failure(files);
               auto answered = co_await respond_to_consent(**state, std::move(*id), *approved,
                                                           *clipboard, *files);
               if (!answered) co_return app::Outcome::error(answered.error().long_form());
               co_return app::Outcome::null();
             }});

  table.add({"disconnect_session", app::RunsOn::task, nullptr,
             [shared](const app::CommandCall& call) -> awaitable<app::Outcome> {
               auto state = call.state<app::SharedAgentRuntime>("state");
               if (!state) co_return app::failure(state);
               co_await disconnect_session(**state, *shared->session_host);
               co_return app::Outcome::null();
             }});

  table.add({"request_elevation_restart", app::RunsOn::task, nullptr,
             [shared](const app::CommandCall& call) -> awaitable<app::Outcome> {
               platform::ElevationRestart* restart = shared->elevation_restart
                                                         ? shared->elevation_restart
                                                         : &platform::system_elevation_restart();
               // The prompt blocks: never on a runtime thread.
               Status launched = co_await runtime().blocking().run(
                   [restart] { return restart->launch_elevated(); });
               // After a refused or failed launch this instance keeps running.
               if (!launched) co_return app::Outcome::error(launched.error().text());
               // Held in a local so that the host stays alive while the raw pointer below is in
               // use; a null one is accepted by exit_for_elevated_instance.
               std::shared_ptr<app::WaHost> wa_host = call.app().state<app::WaHost>();
               if (shared->exit_after_elevation) {
                 shared->exit_after_elevation(wa_host.get());
               } else {
                 exit_for_elevated_instance(wa_host.get());
               }
               // Reached only when exit_after_elevation is set and returns, because the default
               // exit does not come back.
               co_return app::Outcome::null();
             }});
}

}  // namespace kav::session
