#pragma once

#include "platform/webview/shell.h"

namespace kav::toolbox {

// The WhatsApp host's start at start-up, run by the setup hook on the UI thread: when the
// WhatsApp data folder holds "vault.bin", the host is started.
void autostart_wa_host(const platform::AppHandle& app);

}  // namespace kav::toolbox
