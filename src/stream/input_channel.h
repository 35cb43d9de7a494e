#pragma once

// The kav-input message handler, installed by the host session set-up
// (step 17). SEAM: "Desktop streaming and remote control" replaces this file
// and its .cpp wholesale with the real handler; the argument struct is the contract.
//
// Until then the handler checks `peer_alive`, opens each message (so sealing, the
// counters and the opener's warn lines work) and drops it.

#include <atomic>
#include <memory>
#include <string>

#include "rtc/peer_connection.h"
#include "stream/stream_controls.h"

namespace kav::stream {

inline constexpr std::string_view input_channel_label = "kav-input";

// What the set-up hands to the handler; the handler holds these, never the session record.
struct InputChannelArgs {
  std::string session_id;
  Cell<bool> peer_alive;
  std::shared_ptr<MonitorsCell> monitors;
  std::shared_ptr<InjectorCell> input_injector;
  // The technician asked for remote control (requestedPermissions.remoteControl of the
  // approved request). When false the handler injects nothing (issue 12 §2).
  bool remote_control = false;
};

// Installs the message handler (text and binary messages alike) on the kav-input channel.
// No other handler is installed on it.
void install_input_channel(rtc::DataChannel& channel, InputChannelArgs args);

}  // namespace kav::stream
