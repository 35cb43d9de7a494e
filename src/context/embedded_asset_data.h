#pragma once

// The data the build step generates from the UI folder (embedded_asset_data.cpp in the
// build tree).

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/webview/embedded_assets.h"

namespace kav::context::generated {

// Sorted by key; content compressed with Brotli.
std::span<const platform::EmbeddedAsset> assets();
// One per .js and .mjs file, in key order.
std::span<const std::string_view> script_hashes();
// The PNG the default window icon is decoded from.
std::span<const std::uint8_t> window_icon_png();

}  // namespace kav::context::generated
