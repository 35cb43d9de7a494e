#include "app/startup.h"

#include <cstdlib>

#include "app/agent_config.h"
#include "app/app_log.h"
#include "app/monitors.h"
#include "core/log.h"
#include "platform/displays.h"

namespace kav::app {

namespace {
constexpr const char* app_log_target = "kav_voda_agent::app_log";
}

int run() {
  platform::init_display_threads();

  // 1. Logging: rotation, sinks, bridges, panic report, first line.
  setup_logging();

  // 2. Configuration: environment overrides, then the stored record, repaired and
  // saved when it changed.
  PersistedAgentConfig config =
      load_agent_config(configured_backend_url(), configured_organization_slug());

  // 3. Displays.
  std::vector<platform::MonitorInfo> monitors = list_monitors_or_default();

  log::get(app_log_target)
      ->info(
          "the window shell is not built yet: start-up ends after configuration ({} "
          "displays)",
          monitors.size());
  (void)config;
  log::flush_all();
  // Nothing is torn down: the process ends here as it would after the window loop.
  std::_Exit(0);
}

}  // namespace kav::app
