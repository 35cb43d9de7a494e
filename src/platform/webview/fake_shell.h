#pragma once

// A scripted shell backend for tests: an in-process event loop on the thread that runs
// the application, with windows that are records. Tests push calls in from their own
// thread and read the answers, channel messages, windows and window actions it recorded.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/webview/shell_backend.h"

namespace kav::platform {

class ScriptedShell : public ShellBackend {
 public:
  struct Delivery {
    std::string label;
    std::uint64_t channel = 0;
    std::string json_text;
  };

  // The answer of one call as the page saw it, and how often the page was answered.
  struct CallResult {
    Answer answer;
    // The thread the answer was given on.
    std::thread::id answered_on;
  };

  // ---- scripting (any thread)

  // Makes init() fail with this text.
  void fail_init(std::string text);
  // Makes create_window() fail for this label.
  void fail_window(std::string label, std::string text);

  // Blocks until the loop has run its first event (windows created, setup hook run).
  void wait_ready();
  // A call from the page of window `label`; `args_json` must be a JSON document.
  std::future<CallResult> call(std::string label, std::string command, std::string args_json);
  std::future<CallResult> call_bytes(std::string label, std::string command,
                                     std::vector<std::uint8_t> body);
  // Runs `work` on the loop and waits for it.
  void run_on_loop(std::function<void()> work);
  // A page load in the window (the first load of a new window is done by create_window).
  void reload(std::string label);
  // The user closes the window.
  void close_window(std::string label);
  std::future<PermissionAnswer> request_permission(std::string label, PermissionKind kind);
  std::future<std::optional<ServedAsset>> fetch_asset(std::string path);

  // ---- records (any thread)

  std::vector<WindowConfig> created_windows() const;
  std::vector<std::string> open_windows() const;
  std::vector<std::pair<std::string, WindowAction>> actions() const;
  std::vector<Delivery> deliveries() const;
  // Blocks until at least `count` channel messages were delivered.
  std::vector<Delivery> wait_deliveries(std::size_t count) const;
  // Answers that reached a call that was already answered (must stay 0).
  int extra_answers() const;
  std::thread::id loop_thread() const;
  std::optional<int> quit_code() const;

  // ---- ShellBackend
  Status init(const AppContext& context, ShellEvents& events) override;
  int run() override;
  void quit(int code) override;
  void post(std::function<void()> work) override;
  bool on_ui_thread() const override;
  Status create_window(const WindowConfig& config, const std::optional<Image>& icon) override;
  Status window_action(std::string_view label, WindowAction action) override;
  std::optional<WindowInfo> window_info(std::string_view label) const override;
  Status deliver(std::string_view label, std::uint64_t channel_id,
                 const std::string& json_text) override;
  std::string version() const override { return "scripted 1.0"; }

 private:
  class Sink;
  void record_extra_answer();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  ShellEvents* events_ = nullptr;
  std::optional<std::string> init_error_;
  std::map<std::string, std::string> window_errors_;
  std::map<std::string, WindowInfo, std::less<>> windows_;
  std::vector<WindowConfig> created_;
  std::vector<std::pair<std::string, WindowAction>> actions_;
  std::vector<Delivery> deliveries_;
  int extra_answers_ = 0;
  bool ready_ = false;
  std::optional<int> quit_code_;
  std::thread::id loop_thread_;
};

}  // namespace kav::platform
