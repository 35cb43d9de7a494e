#pragma once

#include "app/dispatch.h"

namespace kav::app {

// The shell's own small commands. For now dev_log: reads its message, which it discards
// without logging it, and answers null.
void add_shell_command_rows(CommandTable& table);

}  // namespace kav::app
