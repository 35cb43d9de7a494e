#include "app/shell_commands.h"

namespace kav::app {

namespace {

Outcome dev_log(const CommandCall& call) {
  auto message = call.text("message");
  if (!message) return failure(message);
  return Outcome::null();
}

}  // namespace

void add_shell_command_rows(CommandTable& table) {
  table.add(CommandRow{"dev_log", RunsOn::ui_thread, dev_log, nullptr});
}

}  // namespace kav::app
