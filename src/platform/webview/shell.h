#pragma once

// The web-view shell as the program uses it: an application builder taking plugins,
// one handler for every UI command, a setup hook, a permission-request handler and
// managed state by type; building with the application context; a window event loop
// with a run-event callback and an exit code; the command bridge with its answers
// (JSON text, raw bytes or an error text) and its "__CHANNEL__:" event channels; UI
// events to every window; and the shell's own commands ("plugin:<name>|<command>"),
// which run only when the context's grants allow them.
//
// The OS-specific part (windows, web views, the event loop) is a ShellBackend
// (shell_backend.h): GTK 3 + WebKitGTK on Linux, a scripted one in tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/text/json.h"
#include "platform/webview/app_context.h"

namespace kav::platform {

class ShellBackend;
namespace detail {
class AppCore;
}

// The one answer of a UI command call.
struct Answer {
  enum class Kind { json, bytes, error };
  Kind kind = Kind::json;
  std::string text;  // the JSON text (Kind::json) or the error text (Kind::error)
  std::vector<std::uint8_t> bytes;

  static Answer json(std::string text) { return {Kind::json, std::move(text), {}}; }
  static Answer null() { return json("null"); }
  static Answer raw(std::vector<std::uint8_t> bytes) { return {Kind::bytes, {}, std::move(bytes)}; }
  static Answer error(std::string text) { return {Kind::error, std::move(text), {}}; }

  bool operator==(const Answer&) const = default;
};

// Takes an answer to the page; may be called from any thread.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  virtual void deliver(Answer answer) = 0;
};

// The answer is given once: answering consumes the responder. A responder dropped
// unanswered (a failed or vanished task) answers this error, so no page call is ever
// left pending while the process lives.
inline constexpr std::string_view unanswered_text = "the command ended without an answer";

class Responder {
 public:
  Responder() = default;
  explicit Responder(std::shared_ptr<AnswerSink> sink) : sink_(std::move(sink)) {}
  Responder(Responder&& other) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void respond(Answer answer) &&;
  void json(std::string text) && { std::move(*this).respond(Answer::json(std::move(text))); }
  void null() && { std::move(*this).respond(Answer::null()); }
  void bytes(std::vector<std::uint8_t> data) && {
    std::move(*this).respond(Answer::raw(std::move(data)));
  }
  void error(std::string text) && { std::move(*this).respond(Answer::error(std::move(text))); }

  bool pending() const { return sink_ != nullptr; }

 private:
  std::shared_ptr<AnswerSink> sink_;
};

// The page that made a call: its window's label and the generation of the page load
// (a reload or a new window with the same label is a new generation).
struct WebviewRef {
  std::string label;
  std::uint64_t generation = 0;

  bool operator==(const WebviewRef&) const = default;
};

// The body of a call: a JSON object of arguments, or raw bytes.
using CallArgs = std::variant<json::Value, std::vector<std::uint8_t>>;

struct UiCall {
  std::string command;
  CallArgs args;
  WebviewRef webview;
  Responder responder;

  bool has_bytes() const { return std::holds_alternative<std::vector<std::uint8_t>>(args); }
  // The argument object, or nullptr for a bytes body.
  const json::Value* json_args() const { return std::get_if<json::Value>(&args); }
};

// The argument form of an event channel: this prefix and the channel's number.
inline constexpr std::string_view channel_prefix = "__CHANNEL__:";

// Posts JSON messages to the page callback behind one "__CHANNEL__:" channel. Can be
// kept and used from any thread; a message that cannot be delivered (window closed,
// page reloaded, application gone) is a failure.
class ChannelSender {
 public:
  Status send(std::string json_text) const;
  std::uint64_t id() const { return id_; }
  const WebviewRef& webview() const { return webview_; }

 private:
  friend class detail::AppCore;
  ChannelSender(std::weak_ptr<detail::AppCore> core, WebviewRef webview, std::uint64_t id)
      : core_(std::move(core)), webview_(std::move(webview)), id_(id) {}

  std::weak_ptr<detail::AppCore> core_;
  WebviewRef webview_;
  std::uint64_t id_ = 0;
};

// The shell's list of browser permissions a page may ask for.
enum class PermissionKind {
  microphone,
  camera,
  geolocation,
  notifications,
  clipboard_read,
  display_capture,
  midi,
  sensors,
  media_key_system,
  local_fonts,
  window_management,
  pointer_lock,
  automatic_downloads,
  file_system_access,
  autoplay,
  other,
};

// "Microphone", "Camera", "Geolocation", ...
std::string_view permission_kind_name(PermissionKind kind);

enum class PermissionAnswer { allow, deny, default_handling };

enum class RunEventKind {
  // The loop has started, the configured windows exist and the setup hook has run.
  ready,
  // The application is about to end with this code.
  exit_requested,
  // The loop has ended; the last event, exactly once.
  exit,
};

struct RunEvent {
  RunEventKind kind = RunEventKind::ready;
  std::optional<int> exit_code;
};

// Managed state, one value per type, in registration order. Registered before the
// application is built and not changed afterwards, so lookups need no lock.
class StateRegistry {
 public:
  // False when a value of this type is already managed (the first one stays).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::type_index type(typeid(T));
    for (const auto& entry : entries_) {
      if (entry.first == type) return false;
    }
    entries_.emplace_back(type, std::shared_ptr<void>(std::move(value)));
    return true;
  }

  // nullptr when no value of this type is managed.
  template <class T>
  std::shared_ptr<T> get() const {
    std::type_index type(typeid(T));
    for (const auto& entry : entries_) {
      if (entry.first == type) return std::static_pointer_cast<T>(entry.second);
    }
    return nullptr;
  }

  std::vector<std::type_index> order() const;

 private:
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> entries_;
};

// The handle of the built application, given to command bodies, hooks and plugins.
// Copies are cheap and may be used from any thread unless a member says otherwise.
class AppHandle {
 public:
  AppHandle() = default;

  template <class T>
  std::shared_ptr<T> state() const {
    return states().get<T>();
  }
  const StateRegistry& states() const;
  const AppContext& context() const;

  // Sends a UI event to its listeners in every window; the payload is JSON text.
  Status emit(std::string_view event, std::string payload_json) const;
  // The same to the listeners of one window.
  Status emit_to(std::string_view label, std::string_view event, std::string payload_json) const;

  // The sender behind an event-channel argument ("__CHANNEL__:" followed by a number)
  // of a call made by `webview`.
  Result<ChannelSender> channel(const WebviewRef& webview, std::string_view reference) const;

  // Queues work for the UI thread (never runs it inline).
  void run_on_ui_thread(std::function<void()> work) const;
  bool on_ui_thread() const;

  // Asks the event loop to end with this code.
  void exit(int code) const;

  std::vector<std::string> window_labels() const;

  explicit operator bool() const { return core_ != nullptr; }

 private:
  friend class detail::AppCore;
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::AppCore> core_;
};

// Answers true when it took the call (and with it the responder); false leaves the
// call to the shell, which answers "Command {} not found".
using InvokeHandler = std::function<bool(UiCall& call, const AppHandle& app)>;
using SetupHook = std::function<Status(const AppHandle& app)>;
using PermissionHandler =
    std::function<PermissionAnswer(std::string_view window_label, PermissionKind kind)>;
using RunEventHandler = std::function<void(const AppHandle& app, const RunEvent& event)>;

// A shell plugin: its commands are "plugin:<name>|<command>", subject to the grants.
struct Plugin {
  std::string name;
  // Runs when the application is built.
  std::function<Status(const AppHandle& app)> setup;
  // Runs a granted command on the UI thread; the call's responder must be answered.
  std::function<void(std::string_view command, UiCall call, const AppHandle& app)> invoke;
};

class App;

class Builder {
 public:
  Builder& plugin(Plugin plugin);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  Builder& on_permission_request(PermissionHandler handler);
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    states_.manage(std::move(state));
    return *this;
  }
  const StateRegistry& states() const { return states_; }

  // Creates the event loop and initialises the core and the given plugins. The error
  // is the text the start-up shows.
  Result<std::unique_ptr<App>> build(AppContext context, std::unique_ptr<ShellBackend> backend) &&;

 private:
  std::vector<Plugin> plugins_;
  InvokeHandler invoke_;
  SetupHook setup_;
  PermissionHandler permission_;
  StateRegistry states_;
};

class App {
 public:
  // Made by Builder::build.
  explicit App(std::shared_ptr<detail::AppCore> core);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppHandle& handle() const { return handle_; }

  // Runs the window event loop on this thread (which becomes the UI thread). On its
  // first event the configured windows are created and the setup hook runs; a failure
  // of either is a panic. Answers the exit code: 0 after the last window closed,
  // otherwise the code of the exit request. `handler` sees every run event.
  int run(RunEventHandler handler);

 private:
  std::shared_ptr<detail::AppCore> core_;
  AppHandle handle_;
};

}  // namespace kav::platform
