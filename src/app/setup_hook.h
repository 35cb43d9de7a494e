#pragma once

#include <string_view>

#include "core/error.h"
#include "platform/shell.h"

namespace kav::app {

// The shell's setup hook: runs once on the UI thread right after the main window was
// created. It always succeeds, so the shell never aborts its start because of it. The
// start-up firewall check and the WhatsApp autostart join it with their subsystems.
Status setup_app(const platform::AppHandle& app);

// The web-view permission handler: the microphone and the camera are granted without a
// prompt (with one info line naming the window); every other request is left to the web
// view's own handling.
platform::PermissionAnswer grant_media_permission(std::string_view window_label,
                                                  platform::PermissionKind kind);

}  // namespace kav::app
