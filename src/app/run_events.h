#pragma once

#include "platform/webview/shell.h"

namespace kav::app {

// The run-event handler: on the application's exit event (which comes once) it stops the
// WhatsApp host; every other event is ignored.
void on_run_event(const platform::AppHandle& app, const platform::RunEvent& event);

}  // namespace kav::app
