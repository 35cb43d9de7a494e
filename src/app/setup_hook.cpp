#include "app/setup_hook.h"

#include "app/firewall/firewall.h"
#include "app/media_permission.h"
#include "app/setup_jobs.h"

namespace kav::app {

Status setup_app(const platform::AppHandle& app) {
  return setup_app_with_autostart(app, nullptr);
}

Status setup_app_with_autostart(
    const platform::AppHandle& app,
    std::function<void(const platform::AppHandle&)> whatsapp_autostart) {
  SetupJobs jobs;
  jobs.firewall_tool = system_firewall_tool();
  jobs.whatsapp_autostart = std::move(whatsapp_autostart);
  return run_setup_jobs(app, jobs);
}

// The shell consults the handler only for pages of our own content; a page from anywhere
// else gets the web view's own handling before it comes to this.
platform::PermissionAnswer grant_media_permission(std::string_view window_label,
                                                  platform::PermissionKind kind) {
  return media_permission_answer(window_label, own_content_origin, kind);
}

}  // namespace kav::app
