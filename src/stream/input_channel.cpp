#include "stream/input_channel.h"

#include <utility>

#include "session/session_crypto.h"

namespace kav::stream {

void install_input_channel(rtc::DataChannel& channel, InputChannelArgs args) {
  auto shared = std::make_shared<const InputChannelArgs>(std::move(args));
  channel.set_on_message([shared](rtc::DataChannelMessage message) {
    if (!shared->peer_alive->load()) return;
    // Opened for the counters and the warn lines, then dropped until the input layer lands.
    (void)session::open_session_message(input_channel_label, message.data);
  });
}

}  // namespace kav::stream
