#pragma once

// The page's bridge message, as the web view hands it over: a JSON object with the
// command's name under "cmd" and its body, either an argument object under "args" or
// raw bytes in base64 under "bytes". The arguments are moved out of the parsed message,
// never copied: a file the page sends may be hundreds of megabytes of base64.

#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/webview/shell.h"

namespace kav::platform {

struct BridgeMessage {
  std::string command;
  CallArgs args;
};

// Anything else than that form fails with "malformed bridge message". Absent or null
// "args" is an empty argument object.
Result<BridgeMessage> read_bridge_message(std::string_view text);

}  // namespace kav::platform
