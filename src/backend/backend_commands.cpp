#include "backend/backend_commands.h"

#include "backend/support_chat.h"
#include "core/text/json.h"

namespace kav::backend {

namespace {

using app::CommandCall;
using app::Outcome;
using boost::asio::awaitable;

// Shared by the two chat commands: a failure becomes an error with its text, a success the tree
// written as JSON.
Outcome json_answer(const Result<nlohmann::json>& value) {
  if (!value) return Outcome::error(value.error().text());
  return Outcome::json(json::dump_tree(*value));
}

}  // namespace

void add_backend_command_rows(app::CommandTable& table, BackendCommandServices services) {
  // The handlers outlive this call, so the services move into a shared object that each capturing
  // handler holds a pointer to. It is const because calls that overlap use the same one.
  auto shared = std::make_shared<const BackendCommandServices>(std::move(services));

  // A coroutine lambda reads its captures from the closure and not from its own frame, so the
  // table must keep a row in place while one of its calls is still running.
  table.add({"get_agent_status", app::RunsOn::task, nullptr,
             [shared](const CommandCall& call) -> awaitable<Outcome> {
               auto state = call.state<app::SharedAgentRuntime>("state");
               if (!state) co_return app::failure(state);
               // The first star unwraps the lookup's result, the second reaches the runtime
               // itself.
               const AgentStatus status = co_await read_agent_status(**state, shared->status);
               co_return Outcome::json(agent_status_json(status));
             }});

  table.add({"get_device_token", app::RunsOn::task, nullptr,
             [](const CommandCall& call) -> awaitable<Outcome> {
               auto state = call.state<app::SharedAgentRuntime>("state");
               if (!state) co_return app::failure(state);
               // The token arrives as a copy, so the runtime lock is already free when the answer
               // is written.
               const auto token = co_await read_device_token(**state);
               if (!token) co_return Outcome::null();
               json::Writer out;
               // The writer adds the quotes and escapes, so a token tok"en goes out as "tok\"en".
               out.string(*token);
               co_return Outcome::json(out.take());
             }});

  table.add({"reconnect_backend", app::RunsOn::task, nullptr,
             [shared](const CommandCall& call) -> awaitable<Outcome> {
               auto state = call.state<app::SharedAgentRuntime>("state");
               if (!state) co_return app::failure(state);
               // The order of these checks decides which failure is reported when several things
               // are missing: state, then notifier, then URL.
               auto reconnect = call.state<app::ReconnectNotify>("reconnectNotify");
               if (!reconnect) co_return app::failure(reconnect);
               auto url = call.text("backendUrl");
               if (!url) co_return app::failure(url);
               // The session host is dereferenced without a test, so whoever fills the services
               // must set it before this command can run.
               const Status switched =
                   co_await switch_backend(**state, **reconnect, *shared->session_host,
                                           std::move(*url), shared->backend_switch);
               if (!switched) co_return app::failure(switched);
               co_return Outcome::null();
             }});

  table.add({"support_messages", app::RunsOn::task, nullptr,
             [shared](const CommandCall& call) -> awaitable<Outcome> {
               auto state = call.state<app::SharedAgentRuntime>("state");
               if (!state) co_return app::failure(state);
               // The requests service is handed over by reference from the shared object, which
               // the handler keeps alive.
               co_return json_answer(co_await support_messages(**state, shared->requests));
             }});

  table.add({"send_support_message", app::RunsOn::task, nullptr,
             [shared](const CommandCall& call) -> awaitable<Outcome> {
               auto state = call.state<app::SharedAgentRuntime>("state");
               if (!state) co_return app::failure(state);
               auto body = call.text("body");
               if (!body) co_return app::failure(body);
               // The check covers only whether the argument could be read. An absent contact isn't
               // a failure here and is passed on as it is.
               auto contact = call.optional_text("contact");
               if (!contact) co_return app::failure(contact);
               co_return json_answer(co_await send_support_message(
                   **state, std::move(*body), std::move(*contact), shared->requests));
             }});
}

}  // namespace kav::backend
