#pragma once

// The kav-input message handler, installed by the host session set-up. Each message is
// handled to its end inside the channel callback, so messages are injected in the order
// the channel delivers them: peer check, open, strict parse, key count, a copy of the
// display list under its lock, then injection under the injector's lock (never both
// locks at once), the peer checked again under it.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "rtc/peer_connection.h"
#include "stream/stream_controls.h"

namespace kav::stream {

inline constexpr std::string_view input_channel_label = "kav-input";
inline constexpr std::string_view webrtc_peer_log_target = "kav_voda_agent::webrtc_peer";

// What the set-up hands to the handler; the handler holds these, never the session record.
struct InputChannelArgs {
  std::string session_id;
  Cell<bool> peer_alive;
  std::shared_ptr<MonitorsCell> monitors;
  // The display being streamed: where a pointer for a display past the list lands.
  Cell<std::uint64_t> selected_monitor;
  std::shared_ptr<InjectorCell> input_injector;
  // The technician asked for remote control (requestedPermissions.remoteControl of the
  // approved request). When false every message is opened and dropped, with one warn line
  // per session, and nothing is injected.
  bool remote_control = false;
};

// The handler itself, for the channel's message callback (the message is the sealed text).
class InputChannelHandler {
 public:
  explicit InputChannelHandler(InputChannelArgs args) : args_(std::move(args)) {}
  void on_input_channel_message(std::string_view sealed_text);

 private:
  InputChannelArgs args_;
  std::atomic<std::uint32_t> key_event_count_{0};
  std::atomic<bool> refusal_logged_{false};
};

// Installs the message handler (text and binary messages alike) on the kav-input channel.
// No other handler is installed on it.
void install_input_channel(rtc::DataChannel& channel, InputChannelArgs args);

}  // namespace kav::stream
