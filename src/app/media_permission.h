#pragma once

// The web-view permission policy: the microphone and the camera are granted without a
// prompt to the application's own pages only; everything else, and every request of a
// page from anywhere else, is left to the web view's own handling. Nothing is ever denied.

#include <string_view>

#include "platform/webview/shell.h"

namespace kav::app {

// The origin of the application's own content, the embedded assets.
inline constexpr std::string_view own_content_origin = "app://localhost";

// A grant is logged at info under "kav_voda_agent": "Granting Microphone to window 'main'".
platform::PermissionAnswer media_permission_answer(std::string_view window_label,
                                                   std::string_view page_origin,
                                                   platform::PermissionKind kind);

}  // namespace kav::app
