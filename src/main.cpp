#include "app/startup.h"
#include "toolbox/whatsapp_autostart.h"

int main(int argc, char** argv) {
  kav::app::StartupParts parts;
  parts.whatsapp_autostart = kav::toolbox::autostart_wa_host;
  kav::app::run(kav::app::StartupOptions::from_arguments(argc, argv), parts);
}
