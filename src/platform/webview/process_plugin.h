#pragma once

// The shell's process plugin: "plugin:process|exit" ends the application with a code,
// "plugin:process|restart" starts the program anew with its arguments and ends this one.

#include "core/error.h"
#include "platform/webview/shell.h"

namespace kav::platform {

Plugin process_plugin();

// Starts a new instance of this program with the same arguments, without waiting for it.
Status start_new_instance();

}  // namespace kav::platform
