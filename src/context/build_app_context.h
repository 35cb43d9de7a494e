#pragma once

#include "platform/webview/app_context.h"
#include "platform/webview/embedded_assets.h"

namespace kav::context {

// Builds the application context, in this order: configuration, assets, default window
// icon, package information, permission manifests and then the grants. It reports no
// errors: a window icon that cannot be loaded leaves the context without one.
platform::AppContext build_app_context(platform::EmbeddedAssetTable assets);

}  // namespace kav::context
