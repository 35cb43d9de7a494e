#pragma once

// The work of the shell's setup hook: the start-up firewall check on a thread of its own,
// then the WhatsApp autostart. The autostart belongs to the toolbox, which stands on this
// folder, so start-up hands it in.

#include <functional>
#include <memory>

#include "app/firewall/firewall.h"
#include "core/error.h"
#include "platform/system/elevation.h"
#include "platform/system/firewall_tool.h"
#include "platform/webview/shell.h"

namespace kav::app {

struct SetupJobs {
  std::shared_ptr<const platform::FirewallTool> firewall_tool;
  // Outlives the process's threads (the system's one, or a test's).
  const platform::Elevation* elevation = &platform::system_elevation();
  FirewallSettings firewall;
  std::function<void(const platform::AppHandle& app)> whatsapp_autostart;
};

// Starts the firewall check on a new, unnamed, detached thread (a thread that cannot be
// started is a panic), then runs the WhatsApp autostart. Always succeeds.
Status run_setup_jobs(const platform::AppHandle& app, const SetupJobs& jobs);

}  // namespace kav::app
