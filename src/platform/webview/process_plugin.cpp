#include "platform/webview/process_plugin.h"

#include <fmt/format.h>

namespace kav::platform {

Plugin process_plugin() {
  Plugin plugin;
  plugin.name = "process";
  plugin.invoke = [](std::string_view command, UiCall call, const AppHandle& app) {
    if (command == "restart") {
      if (auto started = start_new_instance(); !started) {
        std::move(call.responder).error(started.error().long_form());
        return;
      }
      app.exit(0);
      std::move(call.responder).null();
    } else if (command == "exit") {
      int code = 0;
      if (const json::Value* args = call.json_args()) {
        if (const json::Value* value = args->find("code")) {
          if (auto* n = std::get_if<std::uint64_t>(&value->v); n && *n <= 255) {
            code = static_cast<int>(*n);
          } else if (auto* m = std::get_if<std::int64_t>(&value->v); m && *m >= -255) {
            code = static_cast<int>(*m);
          }
        }
      }
      app.exit(code);
      std::move(call.responder).null();
    } else {
      std::move(call.responder)
          .error(fmt::format("plugin:process|{} is not supported on this platform", command));
    }
  };
  return plugin;
}

}  // namespace kav::platform
