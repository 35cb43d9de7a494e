#include "session/file_transfer.h"

#include <utility>

#include "session/session_crypto.h"

namespace kav::session {

void install_file_channel(rtc::DataChannel& channel, FileChannelArgs args) {
  auto shared = std::make_shared<const FileChannelArgs>(std::move(args));
  channel.set_on_message([shared](rtc::DataChannelMessage message) {
    (void)session::open_session_message(file_channel_label, message.data);
  });
}

void add_file_transfer_command_rows(app::CommandTable&) {}

}  // namespace kav::session
