#pragma once

// The OS-specific half of the web-view shell: the event loop, windows with their web
// views, the command bridge and the asset protocol. The shell's core (shell.cpp) does
// the rest the same way on every OS: routing, grants, managed state, event listeners.
//
// Unless a member says otherwise, it is called on the UI thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/webview/app_context.h"
#include "platform/webview/embedded_assets.h"
#include "platform/webview/shell.h"

namespace kav::platform {

// What the backend reports to the core, always on the UI thread.
class ShellEvents {
 public:
  virtual ~ShellEvents() = default;
  // The loop's first event.
  virtual void on_ready() = 0;
  // A call from the page of window `label`. The backend has already checked that it
  // came from the application's own content in that window's main frame.
  virtual void on_call(const std::string& label, std::string command, CallArgs args,
                       Responder responder) = 0;
  // A new page was committed in the window (first load or reload).
  virtual void on_page_loaded(const std::string& label) = 0;
  // The window is gone (closed by the user, by a command or by the page).
  virtual void on_window_destroyed(const std::string& label) = 0;
  virtual PermissionAnswer on_permission_request(const std::string& label, PermissionKind kind) = 0;
  // The asset protocol on the context's asset table.
  virtual std::optional<ServedAsset> on_asset_request(std::string_view path) = 0;
};

enum class WindowAction {
  close,  // as the user's close button
  destroy,
  show,
  set_focus,
  unminimize,
  toggle_maximize,
  enter_fullscreen,
  leave_fullscreen,
  toggle_devtools,
};

struct WindowInfo {
  std::string title;
  bool visible = false;
  bool focused = false;
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool decorated = true;
  bool resizable = true;
  std::int32_t outer_x = 0;
  std::int32_t outer_y = 0;
  std::int32_t inner_x = 0;
  std::int32_t inner_y = 0;
  // Physical pixels.
  std::uint32_t inner_width = 0;
  std::uint32_t inner_height = 0;
  std::uint32_t outer_width = 0;
  std::uint32_t outer_height = 0;
  double scale_factor = 1.0;
  bool dark_theme = false;
};

class ShellBackend {
 public:
  virtual ~ShellBackend() = default;

  // Creates the event loop and the web context. Called on the thread that will run
  // the loop. The error text is shown to the user.
  virtual Status init(const AppContext& context, ShellEvents& events) = 0;
  // Runs the loop until quit(); on_ready is its first event. Answers quit's code.
  virtual int run() = 0;
  virtual void quit(int code) = 0;
  // Any thread: queues work for the UI thread.
  virtual void post(std::function<void()> work) = 0;
  // Any thread.
  virtual bool on_ui_thread() const = 0;

  virtual Status create_window(const WindowConfig& config, const std::optional<Image>& icon) = 0;
  virtual Status window_action(std::string_view label, WindowAction action) = 0;
  virtual std::optional<WindowInfo> window_info(std::string_view label) const = 0;
  // Hands one JSON text to the page's callback of channel `channel_id` in the window.
  virtual Status deliver(std::string_view label, std::uint64_t channel_id,
                         const std::string& json_text) = 0;
  // The backend's own name and version.
  virtual std::string version() const = 0;
};

struct NativeShellOptions {
  // Lets WebKitWebDriver (or the platform's equivalent) drive the main window. Only the
  // test facility "--automation" sets it.
  bool automation = false;
};

// The backend of the OS the program runs on.
std::unique_ptr<ShellBackend> make_native_shell_backend(NativeShellOptions options);

// The process environment as the shell needs it before anything else exists: without
// automation the web engine's remote-inspector variable is removed, so no inspector
// port is ever opened outside tests. Call before other threads start.
void prepare_shell_environment(const NativeShellOptions& options);

}  // namespace kav::platform
