#include <memory>

#include "app/startup.h"
#include "backend/agent_loop.h"
#include "backend/sign_commands.h"
#include "backend/unavailable_session_host.h"
#include "toolbox/whatsapp_autostart.h"

int main(int argc, char** argv) {
  kav::app::StartupParts parts;
  parts.agent_loop = [](kav::app::AgentTaskStart start) {
    kav::backend::AgentLoopServices services;
    services.session_host = std::make_shared<kav::backend::UnavailableSessionHost>();
    return kav::backend::run_agent_loop(std::move(start), std::move(services));
  };
  parts.add_commands = [](kav::app::CommandTable& table) {
    kav::backend::add_signing_command_rows(table);
  };
  parts.whatsapp_autostart = kav::toolbox::autostart_wa_host;
  kav::app::run(kav::app::StartupOptions::from_arguments(argc, argv), parts);
}
