/*
 * Ties the WhatsApp host's shutdown to the shell's exit event.
 */
#include "app/run_events.h"

#include "app/managed_states.h"

namespace kav::app {

void on_run_event(const platform::AppHandle& app, const platform::RunEvent& event) {
  if (event.kind != platform::RunEventKind::exit) return;
  shutdown_wa_host(app);
}

}  // namespace kav::app
