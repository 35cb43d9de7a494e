/*
 * Runs the firewall check in the background and the autostart on the calling thread.
 */
#include "app/setup_jobs.h"

#include <system_error>
#include <thread>

#include "core/panic.h"

namespace kav::app {

Status run_setup_jobs(const platform::AppHandle& app, const SetupJobs& jobs) {
  try {
    // The detached thread may outlive jobs, so it captures copies; the elevation is copied only as
    // a pointer.
    std::thread([tool = jobs.firewall_tool, elevation = jobs.elevation, settings = jobs.firewall] {
      if (tool) startup_firewall_check(*tool, *elevation, settings);
    }).detach();
  } catch (const std::system_error& error) {
    panic(std::string("failed to spawn thread: ") + error.what());
  }
  if (jobs.whatsapp_autostart) jobs.whatsapp_autostart(app);
  return {};
}

}  // namespace kav::app
