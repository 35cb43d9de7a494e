#include "stream/input/input_channel.h"

#include <utility>
#include <variant>

#include "core/log.h"
#include "peer/session_crypto.h"
#include "stream/input/input_message.h"

namespace kav::stream {

void InputChannelHandler::on_input_channel_message(std::string_view sealed_text) {
  if (!args_.peer_alive->load()) return;
  auto plain = peer::open_session_message(input_channel_label, sealed_text);
  if (!plain) return;  // the opener said why
  auto logger = log::get(webrtc_peer_log_target);
  if (!args_.remote_control) {
    if (!refusal_logged_.exchange(true)) {
      logger->warn("Session {} did not ask for remote control: input from the viewer is dropped",
                   args_.session_id);
    }
    return;
  }
  auto message = parse_input_message(*plain);
  if (!message) {
    logger->warn("Dropped an input message this version does not understand: {}",
                 message.error().text());
    return;
  }
  if (std::holds_alternative<KeyEvent>(*message) && key_event_count_.fetch_add(1) == 0) {
    logger->info("First key from the viewer in session {}", args_.session_id);
  }
  const std::vector<platform::MonitorInfo> displays = args_.monitors->copy();
  const std::uint64_t streamed = args_.selected_monitor ? args_.selected_monitor->load() : 0;
  std::lock_guard lock(args_.input_injector->mutex);
  // Teardown clears peer_alive, then takes this lock to let go of what is held: a message
  // that passed the first check while the session ended must press nothing after that.
  if (!args_.peer_alive->load()) return;
  if (auto injected = args_.input_injector->injector.inject_input(*message, displays, streamed);
      !injected) {
    logger->warn("Input injection error: {}", injected.error().text());
  }
}

void install_input_channel(rtc::DataChannel& channel, InputChannelArgs args) {
  auto handler = std::make_shared<InputChannelHandler>(std::move(args));
  channel.set_on_message([handler](rtc::DataChannelMessage message) {
    handler->on_input_channel_message(message.data);
  });
}

}  // namespace kav::stream
