#pragma once

// The application configuration: identity, version, the one window, security, bundle
// and plugin settings. Constants of the build; nothing is read at run time.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/webview/app_context.h"

namespace kav::context {

inline constexpr std::string_view product_name = "Kav Connect";
inline constexpr std::string_view identifier = "com.quillanlabs.kavdesk";

// Window labels: the configured window, and the windows the page opens at run time,
// whose labels begin with the prefix.
inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view session_window_prefix = "session-";

platform::WindowConfig main_window();

// The release manifest's one URL: the same on every check.
std::string updater_endpoint();
// The updater plugin's settings: endpoints, pubkey, windows, in this order.
nlohmann::ordered_json updater_settings();

platform::AppConfig app_config();
platform::PackageInfo package_info();

}  // namespace kav::context
