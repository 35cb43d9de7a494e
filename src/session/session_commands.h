#pragma once

// Every UI command row of the session host: consent and session commands,
// clipboard (4.105), file transfer (4.106), call signals (4.107), session secrets (4.108).

#include "app/dispatch.h"
#include "session/consent_commands.h"

namespace kav::session {

void add_session_command_rows(app::CommandTable& table, ConsentCommandServices services);

}  // namespace kav::session
