#include "session/session_commands.h"

#include <utility>

#include "session/call_signals.h"
#include "session/clipboard/clipboard_sync.h"
#include "session/files/file_transfer.h"
#include "session/session_secrets.h"

namespace kav::session {

void add_session_command_rows(app::CommandTable& table, ConsentCommandServices services) {
  add_consent_command_rows(table, std::move(services));
  add_clipboard_command_rows(table);
  add_file_transfer_command_rows(table);
  add_call_signal_command_rows(table);
  add_session_secret_command_rows(table);
}

}  // namespace kav::session
