#pragma once

#include <functional>
#include <string_view>

#include "core/error.h"
#include "platform/webview/shell.h"

namespace kav::app {

// The shell's setup hook: runs once on the UI thread right after the main window was
// created: the start-up firewall check on a thread of its own, then the WhatsApp autostart
// (the toolbox's, handed in by start-up). It always succeeds, so the shell never aborts its
// start because of it.
Status setup_app(const platform::AppHandle& app);
Status setup_app_with_autostart(const platform::AppHandle& app,
                                std::function<void(const platform::AppHandle&)> whatsapp_autostart);

// The web-view permission handler: the microphone and the camera are granted without a
// prompt (with one info line naming the window); every other request is left to the web
// view's own handling.
platform::PermissionAnswer grant_media_permission(std::string_view window_label,
                                                  platform::PermissionKind kind);

}  // namespace kav::app
