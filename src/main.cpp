#include <charconv>
#include <chrono>
#include <memory>
#include <string>

#include "app/startup.h"
#include "backend/agent_loop.h"
#include "backend/backend_commands.h"
#include "backend/event_dispatch.h"
#include "backend/signing/sign_commands.h"
#include "core/env.h"
#include "rtc/peer_connection_gst.h"
#include "session/files/received_files.h"
#include "session/session_commands.h"
#include "session/session_host.h"
#include "toolbox/toolbox_commands.h"
#include "toolbox/whatsapp_autostart.h"
#include "viewer/call_commands.h"
#include "viewer/viewer_commands.h"

namespace {

// The test facility only (--automation): KAV_TEST_VIEWER_CONNECT_TIMEOUT_MS shortens the wait
// for a technician who never answers, so a test need not sit out the minute.
kav::backend::EventDispatchServices dispatch_services(
    const kav::app::StartupOptions& options,
    std::shared_ptr<kav::session::SessionHost> session_host) {
  kav::backend::EventDispatchServices services{.session_host = std::move(session_host)};
  if (!options.automation) return services;
  const auto text = kav::env::non_blank("KAV_TEST_VIEWER_CONNECT_TIMEOUT_MS");
  unsigned long ms = 0;
  if (text && std::from_chars(text->data(), text->data() + text->size(), ms).ec == std::errc{} &&
      ms > 0) {
    services.viewer_connect_timeout = std::chrono::milliseconds(ms);
  }
  return services;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = kav::app::StartupOptions::from_arguments(argc, argv);
  // One session host for the agent loop, its event dispatcher and the UI commands.
  std::shared_ptr<kav::session::SessionHost> session_host =
      std::make_shared<kav::session::WebRtcSessionHost>(kav::session::product_session_environment);
  kav::app::StartupParts parts;
  parts.agent_loop = [session_host, dispatch = dispatch_services(options, session_host)](
                         kav::app::AgentTaskStart start) {
    kav::backend::AgentLoopServices services;
    services.session_host = session_host;
    services.handle_event = kav::backend::make_signaling_event_handler(dispatch);
    return kav::backend::run_agent_loop(std::move(start), std::move(services));
  };
  parts.add_commands = [session_host,
                        automation = options.automation](kav::app::CommandTable& table) {
    kav::backend::add_signing_command_rows(table);
    kav::backend::add_backend_command_rows(table, {.session_host = session_host});
    kav::session::add_session_command_rows(table, {.session_host = session_host});
    kav::toolbox::add_toolbox_command_rows(table, automation
                                                      ? kav::toolbox::automation_toolbox_services()
                                                      : kav::toolbox::default_toolbox_services());
    kav::viewer::add_viewer_command_rows(table,
                                         {.make_peer = [](boost::asio::any_io_executor executor,
                                                          kav::rtc::Configuration configuration) {
                                           return kav::rtc::create_gst_peer_connection(
                                               std::move(executor), std::move(configuration));
                                         }});
    kav::viewer::add_call_command_rows(table);
  };
  parts.manage_viewer_states = [](kav::platform::Builder& builder) {
    builder.manage(std::make_shared<kav::viewer::ViewerRegistry>())
        .manage(std::make_shared<kav::viewer::CallRegistry>());
  };
  parts.whatsapp_autostart = [](const kav::platform::AppHandle& app) {
    kav::toolbox::autostart_wa_host(app);
  };
  parts.remove_leftovers = [] { kav::session::remove_leftover_receiving_files(); };
  kav::app::run(options, parts);
}
