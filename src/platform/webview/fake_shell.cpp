#include "platform/webview/fake_shell.h"

#include <utility>

#include "core/text/json.h"

namespace kav::platform {

class ScriptedShell::Sink : public AnswerSink {
 public:
  explicit Sink(ScriptedShell& shell) : shell_(shell) {}
  void deliver(Answer answer) override {
    std::lock_guard lock(mutex_);
    if (answered_) {
      shell_.record_extra_answer();
      return;
    }
    answered_ = true;
    promise_.set_value(CallResult{std::move(answer), std::this_thread::get_id()});
  }
  std::future<CallResult> future() { return promise_.get_future(); }

 private:
  ScriptedShell& shell_;
  std::mutex mutex_;
  bool answered_ = false;
  std::promise<CallResult> promise_;
};

void ScriptedShell::record_extra_answer() {
  std::lock_guard lock(mutex_);
  ++extra_answers_;
}

void ScriptedShell::fail_init(std::string text) {
  std::lock_guard lock(mutex_);
  init_error_ = std::move(text);
}

void ScriptedShell::fail_window(std::string label, std::string text) {
  std::lock_guard lock(mutex_);
  window_errors_[std::move(label)] = std::move(text);
}

void ScriptedShell::wait_ready() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ready_; });
}

std::future<ScriptedShell::CallResult> ScriptedShell::call(std::string label, std::string command,
                                                           std::string args_json) {
  auto sink = std::make_shared<Sink>(*this);
  auto future = sink->future();
  Result<json::Value> args = json::parse(args_json);
  if (!args) {
    sink->deliver(Answer::error("test error: arguments are not JSON: " + args.error().long_form()));
    return future;
  }
  post([this, label = std::move(label), command = std::move(command), args = std::move(*args),
        sink]() mutable {
    events_->on_call(label, std::move(command), CallArgs(std::move(args)), Responder(sink));
  });
  return future;
}

std::future<ScriptedShell::CallResult> ScriptedShell::call_bytes(std::string label,
                                                                 std::string command,
                                                                 std::vector<std::uint8_t> body) {
  auto sink = std::make_shared<Sink>(*this);
  auto future = sink->future();
  post([this, label = std::move(label), command = std::move(command), body = std::move(body),
        sink]() mutable {
    events_->on_call(label, std::move(command), CallArgs(std::move(body)), Responder(sink));
  });
  return future;
}

void ScriptedShell::run_on_loop(std::function<void()> work) {
  std::promise<void> done;
  auto future = done.get_future();
  post([&] {
    work();
    done.set_value();
  });
  future.wait();
}

void ScriptedShell::reload(std::string label) {
  run_on_loop([&] { events_->on_page_loaded(label); });
}

void ScriptedShell::close_window(std::string label) {
  post([this, label = std::move(label)] { (void)window_action(label, WindowAction::close); });
}

std::future<PermissionAnswer> ScriptedShell::request_permission(std::string label,
                                                                PermissionKind kind) {
  auto promise = std::make_shared<std::promise<PermissionAnswer>>();
  auto future = promise->get_future();
  post([this, label = std::move(label), kind, promise] {
    promise->set_value(events_->on_permission_request(label, kind));
  });
  return future;
}

std::future<std::optional<ServedAsset>> ScriptedShell::fetch_asset(std::string path) {
  auto promise = std::make_shared<std::promise<std::optional<ServedAsset>>>();
  auto future = promise->get_future();
  post([this, path = std::move(path), promise] {
    promise->set_value(events_->on_asset_request(path));
  });
  return future;
}

std::vector<WindowConfig> ScriptedShell::created_windows() const {
  std::lock_guard lock(mutex_);
  return created_;
}

std::vector<std::string> ScriptedShell::open_windows() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& entry : windows_) out.push_back(entry.first);
  return out;
}

std::vector<std::pair<std::string, WindowAction>> ScriptedShell::actions() const {
  std::lock_guard lock(mutex_);
  return actions_;
}

std::vector<ScriptedShell::Delivery> ScriptedShell::deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

std::vector<ScriptedShell::Delivery> ScriptedShell::wait_deliveries(std::size_t count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return deliveries_.size() >= count; });
  return deliveries_;
}

int ScriptedShell::extra_answers() const {
  std::lock_guard lock(mutex_);
  return extra_answers_;
}

std::thread::id ScriptedShell::loop_thread() const {
  std::lock_guard lock(mutex_);
  return loop_thread_;
}

std::optional<int> ScriptedShell::quit_code() const {
  std::lock_guard lock(mutex_);
  return quit_code_;
}

Status ScriptedShell::init(const AppContext&, ShellEvents& events) {
  std::lock_guard lock(mutex_);
  if (init_error_) return fail(*init_error_);
  events_ = &events;
  loop_thread_ = std::this_thread::get_id();
  return {};
}

int ScriptedShell::run() {
  {
    std::lock_guard lock(mutex_);
    loop_thread_ = std::this_thread::get_id();
    queue_.push_front([this] {
      events_->on_ready();
      std::lock_guard inner(mutex_);
      ready_ = true;
      changed_.notify_all();
    });
  }
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !queue_.empty() || quit_code_; });
      if (quit_code_) return *quit_code_;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

void ScriptedShell::quit(int code) {
  std::lock_guard lock(mutex_);
  if (!quit_code_) quit_code_ = code;
  changed_.notify_all();
}

void ScriptedShell::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
  changed_.notify_all();
}

bool ScriptedShell::on_ui_thread() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == loop_thread_;
}

Status ScriptedShell::create_window(const WindowConfig& config, const std::optional<Image>&) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = window_errors_.find(config.label); it != window_errors_.end()) {
      return fail(it->second);
    }
    created_.push_back(config);
    WindowInfo info;
    info.title = config.title;
    info.visible = config.visible;
    info.focused = config.focus;
    info.fullscreen = config.fullscreen;
    info.maximized = config.maximized;
    info.resizable = config.resizable;
    info.decorated = config.decorations;
    info.inner_width = info.outer_width = static_cast<std::uint32_t>(config.width);
    info.inner_height = static_cast<std::uint32_t>(config.height);
    info.outer_height = info.inner_height;
    windows_[config.label] = info;
  }
  events_->on_page_loaded(config.label);
  return {};
}

Status ScriptedShell::window_action(std::string_view label, WindowAction action) {
  bool destroyed = false;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return fail("no such window");
    actions_.emplace_back(std::string(label), action);
    WindowInfo& info = it->second;
    switch (action) {
      case WindowAction::close:
      case WindowAction::destroy:
        windows_.erase(it);
        destroyed = true;
        break;
      case WindowAction::show:
        info.visible = true;
        break;
      case WindowAction::set_focus:
        info.focused = true;
        break;
      case WindowAction::unminimize:
        info.minimized = false;
        break;
      case WindowAction::toggle_maximize:
        info.maximized = !info.maximized;
        break;
      case WindowAction::enter_fullscreen:
        info.fullscreen = true;
        break;
      case WindowAction::leave_fullscreen:
        info.fullscreen = false;
        break;
      case WindowAction::toggle_devtools:
        break;
    }
  }
  if (destroyed) events_->on_window_destroyed(std::string(label));
  return {};
}

std::optional<WindowInfo> ScriptedShell::window_info(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

Status ScriptedShell::deliver(std::string_view label, std::uint64_t channel_id,
                              const std::string& json_text) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return fail("no such window");
  deliveries_.push_back(Delivery{std::string(label), channel_id, json_text});
  changed_.notify_all();
  return {};
}

}  // namespace kav::platform
