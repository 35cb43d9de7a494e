#include "app/media_permission.h"

#include "core/log.h"

namespace kav::app {

platform::PermissionAnswer media_permission_answer(std::string_view window_label,
                                                   std::string_view page_origin,
                                                   platform::PermissionKind kind) {
  if (kind != platform::PermissionKind::microphone && kind != platform::PermissionKind::camera) {
    return platform::PermissionAnswer::default_handling;
  }
  // A window may have been navigated away from our content; a remote page never gets the
  // devices silently.
  if (page_origin != own_content_origin) return platform::PermissionAnswer::default_handling;
  log::get("kav_voda_agent")
      ->info("Granting {} to window '{}'", platform::permission_kind_name(kind), window_label);
  return platform::PermissionAnswer::allow;
}

}  // namespace kav::app
