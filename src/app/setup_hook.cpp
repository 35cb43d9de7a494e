#include "app/setup_hook.h"

#include "core/log.h"

namespace kav::app {

Status setup_app(const platform::AppHandle&) {
  return {};
}

platform::PermissionAnswer grant_media_permission(std::string_view window_label,
                                                  platform::PermissionKind kind) {
  if (kind != platform::PermissionKind::microphone && kind != platform::PermissionKind::camera) {
    return platform::PermissionAnswer::default_handling;
  }
  log::get("kav_voda_agent")
      ->info("Granting {} to window '{}'", platform::permission_kind_name(kind), window_label);
  return platform::PermissionAnswer::allow;
}

}  // namespace kav::app
