#include "toolbox/whatsapp_autostart.h"

namespace kav::toolbox {

void autostart_wa_host(const platform::AppHandle&) {}

}  // namespace kav::toolbox
