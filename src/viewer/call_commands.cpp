#include "viewer/call_commands.h"

#include <fmt/format.h>

namespace kav::viewer {

namespace {

using app::CommandCall;
using app::Outcome;
using boost::asio::awaitable;

Outcome unavailable() {
  return Outcome::error(std::string(native_calls_unavailable));
}

// A stub that reads `callId` (and nothing else) first.
app::CommandRow stub_with_call_id(std::string name) {
  return {std::move(name), app::RunsOn::task, nullptr,
          [](const CommandCall& call) -> awaitable<Outcome> {
            auto id = call.text("callId");
            if (!id) co_return app::failure(id);
            co_return unavailable();
          }};
}

}  // namespace

Result<CallCreateOptions> read_call_create_options(const json::Value& value) {
  auto refuse = [](const Error& reason) {
    return fail(fmt::format("invalid struct CallCreateOptions: {}", reason.long_form()));
  };
  auto reader = json::RecordReader::open(value, {"iceServers"});
  if (!reader) return refuse(reader.error());
  auto servers_value = reader->required(0);
  if (!servers_value) return refuse(servers_value.error());
  auto servers = peer::read_ice_servers(**servers_value);
  if (!servers) return refuse(servers.error());
  return CallCreateOptions{std::move(*servers)};
}

void add_call_command_rows(app::CommandTable& table) {
  table.add({"call_create", app::RunsOn::task, nullptr,
             [](const CommandCall& call) -> awaitable<Outcome> {
               auto id = call.text("callId");
               if (!id) co_return app::failure(id);
               auto options = call.record<CallCreateOptions>("options", read_call_create_options);
               if (!options) co_return app::failure(options);
               // Released unused: no event is ever sent on it.
               auto events = call.channel("onEvent");
               if (!events) co_return app::failure(events);
               co_return unavailable();
             }});
  for (const char* name : {"call_create_offer", "call_set_remote_description", "call_create_answer",
                           "call_add_ice_candidate", "call_pull_audio"}) {
    table.add(stub_with_call_id(name));
  }
  for (const char* name : {"call_push_audio", "call_push_video"}) {
    // These two read no arguments at all: even a call without "callId" gets the fixed answer.
    table.add({name, app::RunsOn::task, nullptr,
               [](const CommandCall&) -> awaitable<Outcome> { co_return unavailable(); }});
  }
  table.add({"call_next_video_frame", app::RunsOn::task, nullptr,
             [](const CommandCall& call) -> awaitable<Outcome> {
               auto id = call.text("callId");
               if (!id) co_return app::failure(id);
               // Read for its error alone; the value itself goes unused.
               auto after = call.integer("after");
               if (!after) co_return app::failure(after);
               co_return unavailable();
             }});
  table.add(
      {"call_close", app::RunsOn::task, nullptr, [](const CommandCall& call) -> awaitable<Outcome> {
         // The id must be readable but is not looked up, so closing a call that was not created
         // also answers null.
         auto id = call.text("callId");
         if (!id) co_return app::failure(id);
         co_return Outcome::null();
       }});
}

}  // namespace kav::viewer
