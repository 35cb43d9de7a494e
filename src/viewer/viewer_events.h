#pragma once

// The events a viewer sends to the page on its event channel: JSON objects whose "type"
// comes first, followed by the event's fields.

#include <string>
#include <variant>

#include "platform/webview/shell.h"
#include "rtc/peer_connection.h"

namespace kav::viewer {

namespace event {
struct IceCandidate {
  rtc::IceCandidateInit candidate;
};
struct ConnectionState {
  std::string state;
};
struct DataChannelOpen {
  std::string label;
};
struct DataChannelClose {
  std::string label;
};
struct DataChannelMessage {
  std::string label;
  std::string data;
};
struct Track {};
}  // namespace event

using ViewerEvent =
    std::variant<event::IceCandidate, event::ConnectionState, event::DataChannelOpen,
                 event::DataChannelClose, event::DataChannelMessage, event::Track>;

std::string viewer_event_json(const ViewerEvent& event);

// Failures to send are dropped: nothing is retried or queued.
void emit_viewer_event(const platform::ChannelSender& channel, const ViewerEvent& event);

}  // namespace kav::viewer
