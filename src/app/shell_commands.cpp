/*
 * Adapts the shell's and the firewall's functions to the command table. Handlers read what they
 * need from the call, run the work and turn the result into an Outcome: null or JSON on success,
 * the long form of the error otherwise. add_shell_command_rows then ties each handler to its
 * command name and to the place where it runs.
 */
#include "app/shell_commands.h"

#include "app/firewall/firewall.h"
#include "app/log/app_log_paths.h"
#include "app/shell_open_commands.h"
#include "core/async/runtime.h"
#include "core/text/json.h"
#include "core/text/unicode.h"
#include "platform/system/shell_open.h"

namespace kav::app {

namespace {

Outcome answer(const Status& status) {
  return status ? Outcome::null() : Outcome::error(status.error().long_form());
}

Outcome open_external(const CommandCall& call) {
  auto url = call.text("url");
  if (!url) return failure(url);
  return answer(open_external_url(platform::system_shell_open(), *url));
}

// Answers the folder, so that the page can say which one was asked for: nothing tells
// whether the file browser showed it.
Outcome open_log_folder_command(const CommandCall&) {
  const std::filesystem::path folder = log_dir();
  if (auto opened = open_log_folder(platform::system_shell_open(), folder); !opened) {
    return Outcome::error(opened.error().long_form());
  }
  json::Writer out;
  // A folder name on Linux may hold bytes that are not UTF-8, while JSON text must be valid
  // Unicode, hence the lossy decoding.
  out.string(unicode::decode_utf8_lossy(folder.string()));
  return Outcome::json(out.take());
}

// The message is read (a missing one is the usual argument error) and dropped unlogged.
Outcome dev_log(const CommandCall& call) {
  auto message = call.text("message");
  if (!message) return failure(message);
  return Outcome::null();
}

Outcome dev_e2e_config(const CommandCall&) {
  return Outcome::null();
}

boost::asio::awaitable<Outcome> firewall_status_command(const CommandCall&) {
  FirewallState state = co_await firewall_status(runtime().blocking(), system_firewall_tool());
  // The quotes are added by hand and nothing is escaped, so the state's word must stay free of
  // quotes and backslashes.
  co_return Outcome::json("\"" + std::string(firewall_state_answer(state)) + "\"");
}

Outcome fix_firewall(const CommandCall&) {
  return answer(fix_firewall_rules(*system_firewall_tool()));
}

}  // namespace

void add_shell_command_rows(CommandTable& table) {
  // The last two fields are the plain handler and the coroutine. A ui_thread row fills the first,
  // a task row the second, and the other stays null.
  table.add(CommandRow{"open_external", RunsOn::ui_thread, open_external, nullptr});
  table.add(CommandRow{"open_log_folder", RunsOn::ui_thread, open_log_folder_command, nullptr});
  table.add(CommandRow{"dev_log", RunsOn::ui_thread, dev_log, nullptr});
  table.add(CommandRow{"dev_e2e_config", RunsOn::ui_thread, dev_e2e_config, nullptr});
  table.add(CommandRow{"firewall_status", RunsOn::task, nullptr, firewall_status_command});
  table.add(CommandRow{"fix_firewall", RunsOn::ui_thread, fix_firewall, nullptr});
}

}  // namespace kav::app
