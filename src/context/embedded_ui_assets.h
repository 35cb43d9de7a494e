#pragma once

#include "platform/webview/embedded_assets.h"

namespace kav::context {

// The web UI compiled into the program, with the script hashes; no page has hashes of
// its own.
platform::EmbeddedAssetTable embedded_asset_table();

}  // namespace kav::context
