#include "context/build_app_context.h"

#include "context/app_config.h"
#include "context/grants.h"
#include "context/window_icon.h"
#include "core/panic.h"

namespace kav::context {

platform::AppContext build_app_context(platform::EmbeddedAssetTable assets) {
  platform::AppContext context;
  context.config = app_config();
  context.assets = std::move(assets);
  context.default_window_icon = load_default_window_icon();
  context.package_info = package_info();
  context.permission_manifests = permission_manifests();
  auto grants = resolve_grants(context.permission_manifests, capability_permissions());
  // The manifests and the capability are constants of this file's neighbours.
  if (!grants) panic(grants.error().long_form());
  context.allowed_commands = std::move(*grants);
  context.denied_commands = {};
  return context;
}

}  // namespace kav::context
