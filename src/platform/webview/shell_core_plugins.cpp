// The shell's core plugins: what the page may do with windows, web views, events and
// the application's identity. Every command here runs on the UI thread and has passed
// the grants check before it arrives.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/webview/shell_core.h"

namespace kav::platform::detail {

namespace {

// Gives the full command name, such as "plugin:window|close" from "window" and "close", which the
// argument errors and the not-supported answer quote.
std::string key_of(std::string_view plugin, std::string_view command) {
  return fmt::format("plugin:{}|{}", plugin, command);
}

// `key` is the argument's name here, while `command` is the full name from key_of: a wrong type
// for "event" gives "invalid args `event` for command `plugin:event|listen`: expected a string".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

// Reads the arguments of one shell command, with the error texts of the bridge.
class Args {
 public:
  // The call is held by reference and must outlive this object. Reading never consumes anything
  // from it, so the responder stays usable for the answer.
  Args(const UiCall& call, std::string command) : call_(call), command_(std::move(command)) {}

  // Gives nullptr for a bytes body as well as for an absent key. The typed readers below therefore
  // test for bytes first, so that each case gets its own error text.
  const json::Value* find(std::string_view key) const {
    const json::Value* args = call_.json_args();
    return args ? args->find(key) : nullptr;
  }

  Result<std::string> text(std::string_view key) const {
    if (call_.has_bytes()) return fail(bytes_error(key));
    const json::Value* v = find(key);
    if (!v)
      return fail(invalid_args(key, command_,
                               fmt::format("command {} missing required key {}", command_, key)));
    if (!v->is_string()) return fail(invalid_args(key, command_, "expected a string"));
    return *v->string();
  }

  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    if (call_.has_bytes()) return fail(bytes_error(key));
    const json::Value* v = find(key);
    // An absent key and an explicit null both succeed with no value; a value of another type is
    // still an error and does not count as absent.
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return fail(invalid_args(key, command_, "expected a string"));
    return std::optional<std::string>(*v->string());
  }

  Result<bool> flag(std::string_view key) const {
    if (call_.has_bytes()) return fail(bytes_error(key));
    const json::Value* v = find(key);
    if (!v)
      return fail(invalid_args(key, command_,
                               fmt::format("command {} missing required key {}", command_, key)));
    // Only a JSON boolean passes; 1 or "true" is refused, not converted.
    const bool* b = std::get_if<bool>(&v->v);
    if (!b) return fail(invalid_args(key, command_, "expected a boolean"));
    return *b;
  }

  Result<std::uint64_t> number(std::string_view key) const {
    if (call_.has_bytes()) return fail(bytes_error(key));
    const json::Value* v = find(key);
    if (!v)
      return fail(invalid_args(key, command_,
                               fmt::format("command {} missing required key {}", command_, key)));
    // Only the unsigned alternative of the value is accepted, so a string such as "7" or a number
    // held as a double is refused.
    const std::uint64_t* n = std::get_if<std::uint64_t>(&v->v);
    if (!n) return fail(invalid_args(key, command_, "expected an unsigned integer"));
    return *n;
  }

 private:
  std::string bytes_error(std::string_view key) const {
    return invalid_args(key, command_,
                        fmt::format("command {} expected a value for key {} but the IPC call "
                                    "used a bytes payload",
                                    command_, key));
  }

  const UiCall& call_;
  std::string command_;
};

// On failure this answers the call with the error, which consumes the responder, so a caller that
// gets true must return without answering again. On false the responder is untouched and the value
// may be read.
template <class T>
bool failed(const Result<T>& r, UiCall& call) {
  if (r) return false;
  std::move(call.responder).error(r.error().long_form());
  return true;
}

// Responder::json passes its text on as finished JSON, so plain text has to become a JSON string
// literal first.
std::string json_string(std::string_view text) {
  json::Writer w;
  w.string(text);
  return w.take();
}

std::string json_bool(bool b) {
  return b ? "true" : "false";
}

// Answers explicitly instead of dropping the responder, so the page learns which command is
// missing and does not get the general text for an unanswered call.
void not_supported(std::string_view key, UiCall& call) {
  std::move(call.responder).error(fmt::format("{} is not supported on this platform", key));
}

// The window a window command acts on: "label" when given, else the caller's.
Result<std::string> target_label(const Args& args, const UiCall& call) {
  auto label = args.optional_text("label");
  if (!label) return fail(label.error());
  // An explicit null counts as not given: {"label":null} sent by window "main" acts on "main". A
  // given label is returned as it is; whether such a window exists is for the caller to find out.
  return label->value_or(call.webview.label);
}

// Reads no arguments: the answers come from the application context, the backend or a constant.
// Each branch uses up the responder exactly once, the unknown command included.
void app_plugin(AppCore& core, std::string_view command, UiCall& call) {
  if (command == "version") {
    std::move(call.responder).json(json_string(core.context.package_info.version.text()));
  } else if (command == "name") {
    std::move(call.responder).json(json_string(core.context.package_info.name));
  } else if (command == "identifier") {
    std::move(call.responder).json(json_string(core.context.config.identifier));
  } else if (command == "shell_version") {
    std::move(call.responder).json(json_string(core.backend->version()));
  } else if (command == "bundle_type") {
    // Not started from an installer package.
    std::move(call.responder).null();
  } else if (command == "supports_multiple_windows") {
    std::move(call.responder).json("true");
  } else {
    not_supported(key_of("app", command), call);
  }
}

// Each branch reads its required arguments before it asks the core to change or send anything, so
// a call with a missing or mistyped one is answered with an error and has no other effect.
void event_plugin(AppCore& core, std::string_view command, UiCall& call) {
  std::string key = key_of("event", command);
  Args args(call, key);
  if (command == "listen") {
    auto event = args.text("event");
    if (failed(event, call)) return;
    auto handler = args.text("handler");
    if (failed(handler, call)) return;
    // The channel is resolved before the listener is registered, so a malformed reference leaves
    // no listener behind. Only the channel's number goes into the registration; the sender object
    // is dropped when this branch ends.
    auto channel = core.handle().channel(call.webview, *handler);
    if (!channel) {
      std::move(call.responder).error(invalid_args("handler", key, channel.error().text()));
      return;
    }
    std::uint64_t id = core.listen(call.webview, std::move(*event), channel->id());
    // The answer is the listener's id as a bare JSON number; the page has to send the same number
    // back as "eventId" to remove the listener.
    std::move(call.responder).json(std::to_string(id));
  } else if (command == "unlisten") {
    auto event = args.text("event");
    if (failed(event, call)) return;
    auto id = args.number("eventId");
    if (failed(id, call)) return;
    // The label is taken from the call and not from the arguments, so a page can name only
    // listeners of its own window.
    core.unlisten(call.webview.label, *event, *id);
    std::move(call.responder).null();
  } else if (command == "emit" || command == "emit_to") {
    // No target means every window: "emit" leaves this empty, while "emit_to" must fill it from
    // its "target" argument.
    std::optional<std::string> target;
    if (command == "emit_to") {
      auto t = args.text("target");
      if (failed(t, call)) return;
      target = std::move(*t);
    }
    auto event = args.text("event");
    if (failed(event, call)) return;
    const json::Value* payload = args.find("payload");
    // The core takes the payload as JSON text. An absent payload is sent as null, so listeners
    // cannot tell it from one that was given as null.
    std::string payload_json = payload ? json::to_nlohmann(*payload).dump() : "null";
    Status status = target ? core.emit(std::string_view(*target), *event, payload_json)
                           : core.emit(std::nullopt, *event, payload_json);
    if (!status) {
      std::move(call.responder).error(status.error().long_form());
      return;
    }
    std::move(call.responder).null();
  } else {
    not_supported(key, call);
  }
}

// Doubled braces in the format string stand for literal ones: 800 and 600 give
// {"width":800,"height":600}.
std::string size_json(std::uint32_t width, std::uint32_t height) {
  return fmt::format(R"({{"width":{},"height":{}}})", width, height);
}

std::string position_json(std::int32_t x, std::int32_t y) {
  return fmt::format(R"({{"x":{},"y":{}}})", x, y);
}

// Works in a fixed order: the label list, which needs no target, then the check of the target
// window, then the actions, then the queries. A name that no step knows ends as not supported, but
// only after the window was found, so an unknown command aimed at a missing window reports the
// window.
void window_plugin(AppCore& core, std::string_view command, UiCall& call) {
  std::string key = key_of("window", command);
  Args args(call, key);
  if (command == "get_all_windows") {
    json::Writer w;
    w.begin_array();
    for (const std::string& label : core.labels()) w.string(label);
    w.end_array();
    std::move(call.responder).json(w.take());
    return;
  }
  auto label = target_label(args, call);
  if (failed(label, call)) return;
  if (!core.has_window(*label)) {
    std::move(call.responder).error(fmt::format("window not found: {}", *label));
    return;
  }

  // At most one of these names matches. For any other command the action stays empty and control
  // goes on to the queries.
  std::optional<WindowAction> action;
  if (command == "close") action = WindowAction::close;
  if (command == "destroy") action = WindowAction::destroy;
  if (command == "show") action = WindowAction::show;
  if (command == "set_focus") action = WindowAction::set_focus;
  if (command == "unminimize") action = WindowAction::unminimize;
  if (command == "internal_toggle_maximize") action = WindowAction::toggle_maximize;
  // The one action that takes an argument: "value" true enters fullscreen and false leaves it. A
  // missing value is an error, not a toggle.
  if (command == "set_fullscreen") {
    auto value = args.flag("value");
    if (failed(value, call)) return;
    action = *value ? WindowAction::enter_fullscreen : WindowAction::leave_fullscreen;
  }
  if (action) {
    if (auto status = core.backend->window_action(*label, *action); !status) {
      std::move(call.responder).error(status.error().long_form());
      return;
    }
    std::move(call.responder).null();
    return;
  }

  std::optional<WindowInfo> info = core.backend->window_info(*label);
  // The check above asked the core's registry, while this asks the backend, so a window with a
  // registered label can still give no info here.
  if (!info) {
    std::move(call.responder).error(fmt::format("window not found: {}", *label));
    return;
  }
  // All queries are answered from the one snapshot taken above; an answer still empty at the end
  // marks an unknown command.
  std::optional<std::string> answer;
  if (command == "title") answer = json_string(info->title);
  if (command == "is_visible") answer = json_bool(info->visible);
  if (command == "is_focused") answer = json_bool(info->focused);
  if (command == "is_maximized") answer = json_bool(info->maximized);
  if (command == "is_minimized") answer = json_bool(info->minimized);
  if (command == "is_fullscreen") answer = json_bool(info->fullscreen);
  if (command == "is_decorated") answer = json_bool(info->decorated);
  // Both names read the same field, so a window that cannot be resized also reports that it cannot
  // be maximized.
  if (command == "is_resizable" || command == "is_maximizable") {
    answer = json_bool(info->resizable);
  }
  // These answers, like the one for always-on-top below, are constants: WindowInfo has no field
  // for them, and they are the same for every window.
  if (command == "is_minimizable" || command == "is_closable" || command == "is_enabled") {
    answer = "true";
  }
  if (command == "is_always_on_top") answer = "false";
  if (command == "inner_size") answer = size_json(info->inner_width, info->inner_height);
  if (command == "outer_size") answer = size_json(info->outer_width, info->outer_height);
  if (command == "inner_position") answer = position_json(info->inner_x, info->inner_y);
  if (command == "outer_position") answer = position_json(info->outer_x, info->outer_y);
  if (command == "scale_factor") {
    json::Writer w;
    w.f64(info->scale_factor);
    answer = w.take();
  }
  if (command == "theme") answer = json_string(info->dark_theme ? "dark" : "light");
  if (answer) {
    std::move(call.responder).json(std::move(*answer));
  } else {
    not_supported(key, call);
  }
}

// The options of a window the page opens, in the keys of the window configuration.
Result<WindowConfig> read_window_options(const Args& args, const std::string& key,
                                         const AppContext& context) {
  const json::Value* options = args.find("options");
  if (!options || !options->is_object()) {
    return fail(invalid_args("options", key, "expected an object with the window's options"));
  }
  WindowConfig config;
  // Options that are absent or null keep the value set before the loops below, so a window opened
  // without a title shows the product name.
  config.title = context.config.product_name;
  auto field = [&](std::string_view name) { return options->find(name); };
  auto bad = [&](std::string_view name, std::string_view want) {
    return fail(invalid_args("options", key, fmt::format("{} must be {}", name, want)));
  };
  // The only required option, because the label is the name under which later calls address the
  // window.
  const json::Value* label = field("label");
  if (!label || !label->is_string()) return bad("label", "a string");
  config.label = *label->string();
  // Each pair couples an option's name with the member it fills, so one body checks and stores
  // them all; the loops further down work the same way.
  for (auto [name, target] : {std::pair{"url", &config.url}, std::pair{"title", &config.title}}) {
    if (const json::Value* v = field(name); v && !v->is_null()) {
      if (!v->is_string()) return bad(name, "a string");
      *target = *v->string();
    }
  }
  // A number may be held as an unsigned integer or as a double, and both are taken: 800 and 800.5
  // work. Any other type gives no value, which the range check then refuses.
  auto number = [](const json::Value& v) -> std::optional<double> {
    if (auto* u = std::get_if<std::uint64_t>(&v.v)) return static_cast<double>(*u);
    if (auto* d = std::get_if<double>(&v.v)) return *d;
    return std::nullopt;
  };
  // Sizes reach GTK (and Win32) as int: anything outside what a screen can hold is
  // refused here rather than converted out of range.
  constexpr double largest_size = 32767;
  // An empty value fails, and so does NaN, because its comparisons are false. 1 and 32767 pass;
  // 0.5 and 32768 do not.
  const auto in_range = [&](std::optional<double> n) { return n && *n >= 1 && *n <= largest_size; };
  for (auto [name, target] :
       {std::pair{"width", &config.width}, std::pair{"height", &config.height}}) {
    if (const json::Value* v = field(name); v && !v->is_null()) {
      auto n = number(*v);
      if (!in_range(n)) return bad(name, "a number from 1 to 32767");
      *target = *n;
    }
  }
  for (auto [name, target] :
       {std::pair{"minWidth", &config.min_width}, std::pair{"minHeight", &config.min_height}}) {
    if (const json::Value* v = field(name); v && !v->is_null()) {
      auto n = number(*v);
      if (!in_range(n)) return bad(name, "a number from 1 to 32767");
      *target = *n;
    }
  }
  for (auto [name, target] :
       {std::pair{"center", &config.center}, std::pair{"visible", &config.visible},
        std::pair{"focus", &config.focus}, std::pair{"resizable", &config.resizable},
        std::pair{"decorations", &config.decorations}, std::pair{"fullscreen", &config.fullscreen},
        std::pair{"maximized", &config.maximized}}) {
    if (const json::Value* v = field(name); v && !v->is_null()) {
      const bool* b = std::get_if<bool>(&v->v);
      if (!b) return bad(name, "a boolean");
      *target = *b;
    }
  }
  // Option names not read above are ignored without an error.
  return config;
}

void webview_plugin(AppCore& core, std::string_view command, UiCall& call) {
  std::string key = key_of("webview", command);
  Args args(call, key);
  if (command == "create_webview_window") {
    auto config = read_window_options(args, key, core.context);
    if (failed(config, call)) return;
    // Goes through the core and not straight to the backend, because the core also registers the
    // window; without that, has_window would not find its label and window commands would refuse
    // it.
    if (auto status = core.open_window(*config); !status) {
      std::move(call.responder).error(status.error().long_form());
      return;
    }
    std::move(call.responder).null();
  } else if (command == "get_all_webviews") {
    json::Writer w;
    w.begin_array();
    for (const std::string& label : core.labels()) {
      // A web view is listed under its window's label, so both fields carry the same text: "main"
      // gives {"label":"main","windowLabel":"main"}.
      w.begin_object().key("label").string(label).key("windowLabel").string(label).end_object();
    }
    w.end_array();
    std::move(call.responder).json(w.take());
  } else if (command == "internal_toggle_devtools") {
    // Acts on the caller's own window; a "label" argument is not read for this command.
    if (auto status =
            core.backend->window_action(call.webview.label, WindowAction::toggle_devtools);
        !status) {
      std::move(call.responder).error(status.error().long_form());
      return;
    }
    std::move(call.responder).null();
  } else if (command == "webview_position" || command == "webview_size") {
    auto label = target_label(args, call);
    if (failed(label, call)) return;
    std::optional<WindowInfo> info = core.backend->window_info(*label);
    if (!info) {
      std::move(call.responder).error(fmt::format("webview not found: {}", *label));
      return;
    }
    // The web view is reported as filling the window's inner area: its size is the inner size, and
    // its position is 0,0 relative to that area, whatever the window's place on the screen.
    std::move(call.responder)
        .json(command == "webview_size" ? size_json(info->inner_width, info->inner_height)
                                        : position_json(0, 0));
  } else {
    not_supported(key, call);
  }
}

}  // namespace

// True means the plugin name was recognised and the call has been answered, possibly with an
// error. On false the call and its responder are untouched, so the caller can still route it
// elsewhere.
bool invoke_core_plugin(AppCore& core, std::string_view plugin, std::string_view command,
                        UiCall& call) {
  if (plugin == "app") {
    app_plugin(core, command, call);
  } else if (plugin == "event") {
    event_plugin(core, command, call);
  } else if (plugin == "window") {
    window_plugin(core, command, call);
  } else if (plugin == "webview") {
    webview_plugin(core, command, call);
  } else if (plugin == "image" || plugin == "menu" || plugin == "path" || plugin == "resources" ||
             plugin == "tray") {
    // The page has no use for these here; they stay granted so that the table is the
    // one the application ships with.
    not_supported(key_of(plugin, command), call);
  } else {
    return false;
  }
  return true;
}

}  // namespace kav::platform::detail
