#pragma once

// The shell's updater plugin: "plugin:updater|check" answers null or the newer release
// (with a resource id), "download" fetches and verifies its package, "install" runs the
// verified package's installer, "download_and_install" does both. The network work runs
// on the runtime; the page's calls return at once.

#include "platform/updater/updater.h"
#include "platform/webview/shell.h"

namespace kav::platform {

// Sweeps the package folders that earlier runs left (updater::sweep_package_folders).
Plugin updater_plugin(updater::UpdaterLimits limits = {});

}  // namespace kav::platform
