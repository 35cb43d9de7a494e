#pragma once

// Log targets of the web-view shell. The default log filter limits the window and
// web-view layers to warnings.

#include <string_view>

namespace kav::platform::shell_log {

inline constexpr std::string_view window_target = "kav_shell::window";
inline constexpr std::string_view webview_target = "kav_shell::webview";
// The asset protocol: one debug line per fallback.
inline constexpr std::string_view protocol_target = "kav_shell::protocol";
// Window icons and other images.
inline constexpr std::string_view image_target = "kav_shell::image";

}  // namespace kav::platform::shell_log
