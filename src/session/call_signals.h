#pragma once

// The call-signal relay: call signals are kav-control texts whose "type" is a
// string that begins with "call_". The agent does not interpret them: incoming ones wait in
// the session's call_signal_queue (filled by the control channel) until the UI
// takes them; outgoing ones leave sealed on kav-control through its ordered sender.

#include <memory>
#include <string>
#include <string_view>

#include "app/agent_state.h"
#include "app/dispatch.h"

namespace kav::session {

// The debug line's kind excerpt: the text after the third double quote of the first
// min(60, length) bytes (backed off to a character boundary), up to the next double quote;
// "?" when those bytes hold fewer than three double quotes.
std::string call_signal_kind(std::string_view message);

// send_call_signal {message} and take_call_signals {}.
void add_call_signal_command_rows(app::CommandTable& table);

}  // namespace kav::session
