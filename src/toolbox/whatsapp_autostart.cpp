/*
 * Starts the WhatsApp host at start-up if the application holds its state record.
 */
#include "toolbox/whatsapp_autostart.h"

#include "toolbox/whatsapp_host.h"

namespace kav::toolbox {

void autostart_wa_host(const platform::AppHandle& app) {
  if (auto host = app.state<app::WaHost>()) autostart_wa_host(host, wa_host_services(app));
}

}  // namespace kav::toolbox
