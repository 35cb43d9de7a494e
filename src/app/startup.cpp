#include "app/startup.h"

#include <csignal>
#include <cstdlib>
#include <string_view>

#include "app/agent_config.h"
#include "app/agent_main_task.h"
#include "app/agent_state.h"
#include "app/context_thread.h"
#include "app/fatal_error.h"
#include "app/firewall/firewall.h"
#include "app/log/app_log.h"
#include "app/managed_states.h"
#include "app/monitors.h"
#include "app/run_events.h"
#include "app/setup_hook.h"
#include "app/shell_commands.h"
#include "context/embedded_ui_assets.h"
#include "core/async/runtime.h"
#include "core/async/spawn.h"
#include "core/log.h"
#include "platform/capture/displays.h"
#include "platform/updater/updater_plugin.h"
#include "platform/webview/process_plugin.h"
#include "platform/webview/shell.h"

namespace kav::app {

StartupOptions StartupOptions::from_arguments(int argc, char** argv) {
  StartupOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  return options;
}

platform::Builder configure_shell(
    const SharedState& shared, std::shared_ptr<const CommandTable> table,
    const std::function<void(platform::Builder&)>& manage_viewer_states) {
  platform::Builder builder;
  builder.plugin(platform::updater_plugin());
  builder.plugin(platform::process_plugin());
  builder.invoke_handler(make_ui_command_handler(std::move(table)));
  builder.setup(setup_app);
  builder.on_permission_request(grant_media_permission);
  builder.manage(shared.runtime).manage(shared.peer_closed_tx).manage(shared.reconnect);
  if (manage_viewer_states) manage_viewer_states(builder);
  builder.manage(std::make_shared<WaHost>())
      .manage(std::make_shared<SpeedTestState>())
      .manage(std::make_shared<SessionSecrets>());
  return builder;
}

void run(const StartupOptions& options, const StartupParts& parts) {
  const platform::NativeShellOptions shell_options{options.automation};
  // Before any thread exists: the web engine must not find its remote-inspector variable
  // in a normal run, and a peer that closes a socket must not end the process.
  platform::prepare_shell_environment(shell_options);
  if (options.automation) use_test_facility_firewall_tool();
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);
#endif
  platform::init_display_threads();

  // 1. Logging: rotation, sinks, bridges, panic report, first line.
  setup_logging();
  if (parts.remove_leftovers) parts.remove_leftovers();

  // 2. Configuration: environment overrides, then the stored record, repaired and
  // saved when it changed.
  PersistedAgentConfig config =
      load_agent_config(configured_backend_url(), configured_organization_slug());

  // 3. Displays.
  std::vector<platform::MonitorInfo> monitors = list_monitors_or_default();

  // 4. Shared state.
  SharedState shared = make_shared_state(std::move(config), std::move(monitors));

  // 5. The agent main task: the runtime's first use, which creates it. Nothing keeps the
  // task: it runs until the process ends.
  AgentTaskStart start{shared.runtime, shared.peer_closed_tx->sender,
                       std::move(shared.peer_closed_rx), shared.reconnect};
  spawn(runtime().get_executor(), [start = std::move(start), loop = parts.agent_loop]() mutable {
    return loop ? loop(std::move(start)) : run_agent_loop(std::move(start));
  });

  // 6. Shell configuration.
  auto table = std::make_shared<CommandTable>();
  add_shell_command_rows(*table);
  if (parts.add_commands) parts.add_commands(*table);
  platform::Builder builder = configure_shell(shared, std::move(table), parts.manage_viewer_states);
  if (parts.whatsapp_autostart) {
    builder.setup([autostart = parts.whatsapp_autostart](const platform::AppHandle& app) {
      return setup_app_with_autostart(app, autostart);
    });
  }

  // 7. The application context, on its own 8 MiB thread, joined.
  platform::AppContext context =
      build_app_context_on_context_thread(context::embedded_asset_table());

  // 8. Build.
  auto app = std::move(builder).build(std::move(context), parts.make_backend(shell_options));
  if (!app) {
    auto boxes = parts.make_message_box();
    show_fatal_error_and_exit(std::string(could_not_start) + app.error().long_form(), *boxes);
  }

  // 9. Run: the window loop on this thread; the process ends with its code.
  int code = (*app)->run(on_run_event);
  exit_process(code);
}

}  // namespace kav::app
