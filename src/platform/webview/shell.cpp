#include "platform/webview/shell.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/panic.h"
#include "platform/webview/shell_acl.h"
#include "platform/webview/shell_core.h"
#include "platform/webview/shell_log.h"

namespace kav::platform {

// ---- Responder

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) sink_->deliver(Answer::error(std::string(unanswered_text)));
    sink_ = std::move(other.sink_);
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) sink_->deliver(Answer::error(std::string(unanswered_text)));
}

void Responder::respond(Answer answer) && {
  std::shared_ptr<AnswerSink> sink = std::move(sink_);
  if (sink) sink->deliver(std::move(answer));
}

// ---- ChannelSender

Status ChannelSender::send(std::string json_text) const {
  std::shared_ptr<detail::AppCore> core = core_.lock();
  if (!core) return fail("the application has ended");
  if (!nlohmann::json::accept(json_text)) return fail("the channel message is not JSON");
  return core->post_to_channel(webview_, id_, std::move(json_text));
}

std::string_view permission_kind_name(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::microphone:
      return "Microphone";
    case PermissionKind::camera:
      return "Camera";
    case PermissionKind::geolocation:
      return "Geolocation";
    case PermissionKind::notifications:
      return "Notifications";
    case PermissionKind::clipboard_read:
      return "ClipboardRead";
    case PermissionKind::display_capture:
      return "DisplayCapture";
    case PermissionKind::midi:
      return "MIDI";
    case PermissionKind::sensors:
      return "Sensors";
    case PermissionKind::media_key_system:
      return "MediaKeySystem";
    case PermissionKind::local_fonts:
      return "LocalFonts";
    case PermissionKind::window_management:
      return "WindowManagement";
    case PermissionKind::pointer_lock:
      return "PointerLock";
    case PermissionKind::automatic_downloads:
      return "AutomaticDownloads";
    case PermissionKind::file_system_access:
      return "FileSystemAccess";
    case PermissionKind::autoplay:
      return "Autoplay";
    case PermissionKind::other:
      return "Other";
  }
  return "Other";
}

std::vector<std::type_index> StateRegistry::order() const {
  std::vector<std::type_index> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}

// ---- AppHandle

const StateRegistry& AppHandle::states() const {
  return core_->states;
}
const AppContext& AppHandle::context() const {
  return core_->context;
}

Status AppHandle::emit(std::string_view event, std::string payload_json) const {
  return core_->emit(std::nullopt, event, payload_json);
}

Status AppHandle::emit_to(std::string_view label, std::string_view event,
                          std::string payload_json) const {
  return core_->emit(label, event, payload_json);
}

Result<ChannelSender> AppHandle::channel(const WebviewRef& webview,
                                         std::string_view reference) const {
  auto invalid = [&] {
    return fail(fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format",
                            reference, channel_prefix));
  };
  if (!reference.starts_with(channel_prefix)) return invalid();
  std::string_view digits = reference.substr(channel_prefix.size());
  std::uint64_t id = 0;
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid();
  }
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return invalid();
  return core_->make_channel(webview, id);
}

void AppHandle::run_on_ui_thread(std::function<void()> work) const {
  core_->backend->post(std::move(work));
}

bool AppHandle::on_ui_thread() const {
  return core_->backend->on_ui_thread();
}

void AppHandle::exit(int code) const {
  std::weak_ptr<detail::AppCore> weak = core_;
  core_->backend->post([weak, code] {
    if (auto core = weak.lock()) core->request_exit(code);
  });
}

std::vector<std::string> AppHandle::window_labels() const {
  return core_->labels();
}

// ---- Builder and App

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_permission_request(PermissionHandler handler) {
  permission_ = std::move(handler);
  return *this;
}

Result<std::unique_ptr<App>> Builder::build(AppContext context,
                                            std::unique_ptr<ShellBackend> backend) && {
  auto core = std::make_shared<detail::AppCore>();
  core->context = std::move(context);
  core->states = std::move(states_);
  core->plugins = std::move(plugins_);
  core->invoke = std::move(invoke_);
  core->setup = std::move(setup_);
  core->permission = std::move(permission_);
  core->backend = std::move(backend);
  if (!core->backend) return fail("no window system backend");
  if (auto status = core->backend->init(core->context, *core); !status) {
    return fail(status.error());
  }
  for (const Plugin& plugin : core->plugins) {
    if (!plugin.setup) continue;
    if (auto status = plugin.setup(core->handle()); !status) {
      return fail(fmt::format("plugin {} failed to initialise: {}", plugin.name,
                              status.error().long_form()));
    }
  }
  return std::make_unique<App>(core);
}

App::App(std::shared_ptr<detail::AppCore> core)
    : core_(std::move(core)), handle_(core_->handle()) {}

App::~App() = default;

int App::run(RunEventHandler handler) {
  core_->run_handler = std::move(handler);
  int code = core_->backend->run();
  if (core_->run_handler) core_->run_handler(handle_, RunEvent{RunEventKind::exit, code});
  return code;
}

}  // namespace kav::platform

namespace kav::platform::detail {

namespace {

bool valid_label(std::string_view label) {
  return !label.empty() && std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

bool valid_event_name(std::string_view name) {
  return valid_label(name);
}

// Pages of our windows come from the asset table only: an application-relative URL or
// one of our own origin.
bool is_own_url(std::string_view url) {
  std::size_t colon = url.find(':');
  std::size_t slash = url.find('/');
  bool has_scheme =
      colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash);
  if (!has_scheme) return true;
  // "app://localhost" with an empty path is our page too, as is one with only a query or
  // a fragment; "app://localhost.example/" is not.
  constexpr std::string_view origin = "app://localhost";
  return url.starts_with(origin) &&
         (url.size() == origin.size() ||
          std::string_view("/?#").find(url[origin.size()]) != std::string_view::npos);
}

}  // namespace

void AppCore::on_ready() {
  for (const WindowConfig& config : context.config.windows) {
    if (!config.create) continue;
    if (auto status = open_window(config); !status) {
      panic(fmt::format("failed to create the window \"{}\": {}", config.label,
                        status.error().long_form()));
    }
  }
  if (setup) {
    if (auto status = setup(handle()); !status) {
      panic(fmt::format("the setup hook failed: {}", status.error().long_form()));
    }
  }
  if (run_handler) run_handler(handle(), RunEvent{RunEventKind::ready, std::nullopt});
}

void AppCore::on_call(const std::string& label, std::string command, CallArgs args,
                      Responder responder) {
  std::optional<WebviewRef> page = current_page(label);
  if (!page) {
    std::move(responder).error(fmt::format("the window {} is not known", label));
    return;
  }
  UiCall call{std::move(command), std::move(args), std::move(*page), std::move(responder)};
  if (call.command.starts_with("plugin:")) {
    CallOrigin origin{label, label, ExecutionContext::local};
    if (!is_command_allowed(context.allowed_commands, context.denied_commands, call.command,
                            origin)) {
      std::string text = acl_refusal(call.command);
      std::move(call.responder).error(std::move(text));
      return;
    }
    std::string_view rest = std::string_view(call.command).substr(7);
    std::size_t bar = rest.find('|');
    if (bar == std::string_view::npos) {
      std::string text = fmt::format("Command {} not found", call.command);
      std::move(call.responder).error(std::move(text));
      return;
    }
    std::string plugin(rest.substr(0, bar));
    std::string name(rest.substr(bar + 1));
    route_shell_command(plugin, name, std::move(call));
    return;
  }
  if (invoke && invoke(call, handle())) return;
  if (call.responder.pending()) {
    std::string text = fmt::format("Command {} not found", call.command);
    std::move(call.responder).error(std::move(text));
  }
}

void AppCore::route_shell_command(std::string_view plugin, std::string_view command, UiCall call) {
  if (invoke_core_plugin(*this, plugin, command, call)) return;
  for (const Plugin& p : plugins) {
    if (p.name == plugin && p.invoke) {
      p.invoke(command, std::move(call), handle());
      return;
    }
  }
  std::string text = fmt::format("plugin {} not found", plugin);
  std::move(call.responder).error(std::move(text));
}

void AppCore::on_page_loaded(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (auto it = windows_.find(label); it != windows_.end()) {
    it->second.generation = next_generation_++;
    it->second.listeners.clear();
  }
}

void AppCore::on_window_destroyed(const std::string& label) {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    if (windows_.erase(label) == 0) return;
    last = windows_.empty();
  }
  log::get(shell_log::window_target)->debug("window {} destroyed", label);
  if (last) request_exit(0);
}

PermissionAnswer AppCore::on_permission_request(const std::string& label, PermissionKind kind) {
  return permission ? permission(label, kind) : PermissionAnswer::default_handling;
}

std::optional<ServedAsset> AppCore::on_asset_request(std::string_view path) {
  return serve_asset(context.assets, path);
}

std::optional<WebviewRef> AppCore::current_page(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return WebviewRef{std::string(label), it->second.generation};
}

std::vector<std::string> AppCore::labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& entry : windows_) out.push_back(entry.first);
  return out;
}

bool AppCore::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

Status AppCore::open_window(const WindowConfig& config) {
  if (!valid_label(config.label)) {
    return fail(fmt::format("window labels may hold only letters, digits and - / : _, not \"{}\"",
                            config.label));
  }
  if (!is_own_url(config.url)) {
    return fail("only the application's own pages can be shown in a window");
  }
  {
    std::lock_guard lock(mutex_);
    if (windows_.contains(config.label)) {
      return fail(fmt::format("a window with the label \"{}\" already exists", config.label));
    }
    windows_[config.label].generation = next_generation_++;
  }
  if (auto status = backend->create_window(config, context.default_window_icon); !status) {
    std::lock_guard lock(mutex_);
    windows_.erase(config.label);
    return status;
  }
  log::get(shell_log::window_target)->debug("window {} created", config.label);
  return {};
}

std::uint64_t AppCore::listen(const WebviewRef& webview, std::string event, std::uint64_t channel) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_event_id_++;
  auto it = windows_.find(webview.label);
  if (it != windows_.end() && it->second.generation == webview.generation) {
    it->second.listeners.push_back(Listener{id, std::move(event), channel});
  }
  return id;
}

void AppCore::unlisten(const std::string& label, std::string_view event, std::uint64_t event_id) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  std::erase_if(it->second.listeners,
                [&](const Listener& l) { return l.event_id == event_id && l.event == event; });
}

Status AppCore::emit(std::optional<std::string_view> target, std::string_view event,
                     const std::string& payload_json) {
  if (!valid_event_name(event)) {
    return fail(
        fmt::format("event names may hold only letters, digits and - / : _, not \"{}\"", event));
  }
  if (!nlohmann::json::accept(payload_json)) return fail("the event payload is not JSON");
  std::vector<std::pair<WebviewRef, Listener>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [label, window] : windows_) {
      if (target && label != *target) continue;
      for (const Listener& l : window.listeners) {
        if (l.event == event) targets.emplace_back(WebviewRef{label, window.generation}, l);
      }
    }
  }
  for (auto& [webview, listener] : targets) {
    json::Writer w;
    w.begin_object().key("event").string(event).key("id").u64(listener.event_id).key("payload");
    std::string message = w.take() + payload_json + "}";
    // A window that went away in the meantime simply misses the event.
    (void)post_to_channel(webview, listener.channel, std::move(message));
  }
  return {};
}

Status AppCore::post_to_channel(const WebviewRef& webview, std::uint64_t channel,
                                std::string json_text) {
  if (current_page(webview.label) != webview) {
    return fail(fmt::format("the page of window {} is gone", webview.label));
  }
  std::weak_ptr<AppCore> weak = weak_from_this();
  backend->post([weak, webview, channel, text = std::move(json_text)] {
    auto core = weak.lock();
    if (!core || core->current_page(webview.label) != webview) return;
    if (auto status = core->backend->deliver(webview.label, channel, text); !status) {
      log::get(shell_log::webview_target)
          ->debug("channel message to {} not delivered: {}", webview.label,
                  status.error().long_form());
    }
  });
  return {};
}

void AppCore::request_exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (exiting_) return;
    exiting_ = true;
  }
  if (run_handler) run_handler(handle(), RunEvent{RunEventKind::exit_requested, code});
  backend->quit(code);
}

}  // namespace kav::platform::detail
