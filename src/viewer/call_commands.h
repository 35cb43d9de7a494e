#pragma once

// The native call commands the web UI knows: this build has no native calls, so each one
// reads its arguments and answers that calls are only used on Linux (call_close answers
// null). The page relies on exactly that answer.

#include <vector>

#include "app/dispatch.h"
#include "core/text/json.h"
#include "peer/ice_servers.h"

namespace kav::viewer {

inline constexpr std::string_view native_calls_unavailable = "native calls are only used on Linux";

// Registered as managed state; holds nothing and no command takes it.
struct CallRegistry {};

struct CallCreateOptions {
  std::vector<peer::IceServerConfig> ice_servers;
};
Result<CallCreateOptions> read_call_create_options(const json::Value& value);

void add_call_command_rows(app::CommandTable& table);

}  // namespace kav::viewer
