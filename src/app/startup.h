#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/agent_state.h"
#include "app/dispatch.h"
#include "platform/system/message_box.h"
#include "platform/webview/shell.h"
#include "platform/webview/shell_backend.h"

namespace kav::app {

struct StartupOptions {
  // The test facility "--automation": lets WebKitWebDriver drive the main window.
  bool automation = false;

  static StartupOptions from_arguments(int argc, char** argv);
};

// What the program wires in at start-up; tests replace the window system or the box.
struct StartupParts {
  std::function<std::unique_ptr<platform::ShellBackend>(const platform::NativeShellOptions&)>
      make_backend = platform::make_native_shell_backend;
  std::function<std::unique_ptr<platform::MessageBoxLayer>()> make_message_box =
      platform::make_message_box_layer;
  // The agent main task; empty: the placeholder that only waits.
  std::function<boost::asio::awaitable<void>(AgentTaskStart)> agent_loop;
  // The subsystems' rows of the UI command table, added after the shell's own.
  std::function<void(CommandTable&)> add_commands;
  // Manages the viewer's two states (ViewerRegistry, then CallRegistry) in their place
  // of the start-up order.
  std::function<void(platform::Builder&)> manage_viewer_states;
  // The toolbox's WhatsApp autostart, run by the setup hook after the firewall thread starts.
  std::function<void(const platform::AppHandle&)> whatsapp_autostart;
  // Removes what an earlier run may have left behind (work files of unfinished downloads),
  // once logging runs and before the agent task starts.
  std::function<void()> remove_leftovers;
};

// Start-up step 6: the shell's builder with the process plugin, the one command handler,
// the setup hook, the permission handler and the eight managed states in their order.
platform::Builder configure_shell(
    const SharedState& shared, std::shared_ptr<const CommandTable> table,
    const std::function<void(platform::Builder&)>& manage_viewer_states = {});

// The program's entry point: runs the start-up sequence on the process's first thread,
// which then becomes the UI thread, and never returns: the process ends with the window
// loop's exit code, or with 1 when the shell cannot be built.
[[noreturn]] void run(const StartupOptions& options, const StartupParts& parts = {});
[[noreturn]] inline void run() {
  run(StartupOptions{});
}

}  // namespace kav::app
