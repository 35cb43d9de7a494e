#pragma once

// The shell's check of its own commands ("plugin:<name>|<command>") against the grants
// of the application context. The application's own UI commands are not subject to it.

#include <string>
#include <string_view>

#include "platform/webview/app_context.h"

namespace kav::platform {

// Glob match: "*" matches any sequence of characters, the empty one included; every
// other character matches itself (case-sensitive).
bool glob_match(std::string_view pattern, std::string_view text);

struct CallOrigin {
  std::string window_label;
  std::string webview_label;
  ExecutionContext context = ExecutionContext::local;
};

// Whether a grant allows the command for this caller and no denial refuses it.
bool is_command_allowed(const CommandGrants& allowed, const CommandGrants& denied,
                        std::string_view key, const CallOrigin& origin);

// The text a refused shell command is answered with.
std::string acl_refusal(std::string_view key);

}  // namespace kav::platform
