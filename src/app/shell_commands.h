#pragma once

#include "app/dispatch.h"

namespace kav::app {

// The shell's own small commands (open_external, open_log_folder, dev_log, dev_e2e_config)
// and the firewall's (firewall_status, fix_firewall).
void add_shell_command_rows(CommandTable& table);

}  // namespace kav::app
