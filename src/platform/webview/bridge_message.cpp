/*
 * Turns the page's JSON text into a command name and its arguments, giving the same error for each
 * kind of malformed message.
 */
#include "platform/webview/bridge_message.h"

#include <utility>

#include "core/text/base64.h"
#include "core/text/json.h"

namespace kav::platform {

Result<BridgeMessage> read_bridge_message(std::string_view text) {
  constexpr const char* malformed = "malformed bridge message";
  Result<json::Value> message = json::parse(text);
  if (!message || !message->is_object()) return fail(malformed);
  const json::Value* command = message->find("cmd");
  if (!command || !command->is_string()) return fail(malformed);
  BridgeMessage out{*command->string(), json::Value{json::Object{}}};
  // A string under "bytes" wins over "args"; a "bytes" of another type is passed over and "args"
  // is looked at instead.
  if (const json::Value* bytes = message->find("bytes"); bytes && bytes->is_string()) {
    auto decoded = base64::decode(*bytes->string());
    if (!decoded) return fail(malformed);
    out.args = std::move(*decoded);
  } else if (json::Value* args = message->find("args"); args && !args->is_null()) {
    out.args = std::move(*args);
  }
  return out;
}

}  // namespace kav::platform
