#pragma once

// Internal to the shell: the built application's shared core, behind App, AppHandle and
// ChannelSender. Not for use outside src/platform.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/webview/shell.h"
#include "platform/webview/shell_backend.h"

namespace kav::platform::detail {

class AppCore : public ShellEvents, public std::enable_shared_from_this<AppCore> {
 public:
  AppContext context;
  StateRegistry states;
  std::vector<Plugin> plugins;
  InvokeHandler invoke;
  SetupHook setup;
  PermissionHandler permission;
  std::unique_ptr<ShellBackend> backend;
  RunEventHandler run_handler;

  AppHandle handle() { return AppHandle(shared_from_this()); }
  ChannelSender make_channel(const WebviewRef& webview, std::uint64_t id) {
    return ChannelSender(weak_from_this(), webview, id);
  }

  // ShellEvents
  void on_ready() override;
  void on_call(const std::string& label, std::string command, CallArgs args,
               Responder responder) override;
  void on_page_loaded(const std::string& label) override;
  void on_window_destroyed(const std::string& label) override;
  PermissionAnswer on_permission_request(const std::string& label, PermissionKind kind) override;
  std::optional<ServedAsset> on_asset_request(std::string_view path) override;

  // Window registry (any thread).
  std::optional<WebviewRef> current_page(std::string_view label) const;
  std::vector<std::string> labels() const;
  bool has_window(std::string_view label) const;
  // UI thread: creates a window and registers it.
  Status open_window(const WindowConfig& config);

  // Event listeners (any thread).
  std::uint64_t listen(const WebviewRef& webview, std::string event, std::uint64_t channel);
  void unlisten(const std::string& label, std::string_view event, std::uint64_t event_id);
  Status emit(std::optional<std::string_view> target, std::string_view event,
              const std::string& payload_json);

  // Any thread: hands a message to a page's channel on the UI thread.
  Status post_to_channel(const WebviewRef& webview, std::uint64_t channel, std::string json_text);

  void request_exit(int code);

 private:
  struct Listener {
    std::uint64_t event_id;
    std::string event;
    std::uint64_t channel;
  };
  struct Window {
    std::uint64_t generation = 0;
    std::vector<Listener> listeners;
  };

  void route_shell_command(std::string_view plugin, std::string_view command, UiCall call);

  mutable std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
  std::uint64_t next_generation_ = 1;
  std::uint64_t next_event_id_ = 1;
  bool exiting_ = false;
};

// The shell's own core plugins (app, event, window, webview, and those this platform
// does not offer). Answers false when `plugin` is not a core plugin.
bool invoke_core_plugin(AppCore& core, std::string_view plugin, std::string_view command,
                        UiCall& call);

}  // namespace kav::platform::detail
