#pragma once

// The kav-control channel of a hosted session: ControlMessage texts both
// ways, each sealed with the channel's label, and the call signals beside
// them. The open handler sends monitors_list; the message handler opens each message in
// arrival order on the connection's callback (so a later message can never make an
// earlier one fail as replayed), queues call signals, and acts on the technician's
// select_monitor, request_keyframe, quality_hint and ping. Every send goes through the
// channel's ordered sealed sender.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.h"
#include "peer/sealed_sender.h"
#include "platform/capture/monitor_info.h"
#include "rtc/peer_connection.h"
#include "stream/call_signal_queue.h"
#include "stream/stream_controls.h"

namespace kav::stream {

inline constexpr std::string_view control_channel_label = "kav-control";

inline constexpr std::string_view uac_active_message =
    "Windows Secure Desktop / UAC prompt is active; customer approval required locally.";
inline constexpr std::string_view uac_returned_message = "Returned to standard Windows desktop.";

struct AgentStreamStats {
  std::uint32_t fps = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string codec = "H264";
  std::string encoder_name = "OpenH264";
  bool operator==(const AgentStreamStats&) const = default;
};

struct MonitorsList {
  std::vector<platform::MonitorInfo> monitors;
  std::uint64_t active_monitor_index = 0;
  bool is_elevated = false;
  bool operator==(const MonitorsList&) const = default;
};
struct SelectMonitor {
  std::uint64_t monitor_index = 0;
  bool operator==(const SelectMonitor&) const = default;
};
struct RequestKeyframe {
  bool operator==(const RequestKeyframe&) const = default;
};
struct QualityHint {
  std::uint32_t max_bitrate_kbps = 0;
  std::uint32_t target_fps = 0;
  bool operator==(const QualityHint&) const = default;
};
struct UacPromptDetected {
  bool active = false;
  std::string message;
  bool operator==(const UacPromptDetected&) const = default;
};
struct Ping {
  std::uint64_t timestamp = 0;
  bool operator==(const Ping&) const = default;
};
struct Pong {
  std::uint64_t timestamp = 0;
  std::optional<AgentStreamStats> agent_stats;
  bool operator==(const Pong&) const = default;
};

using ControlMessage = std::variant<MonitorsList, SelectMonitor, RequestKeyframe, QualityHint,
                                    UacPromptDetected, Ping, Pong>;

// Compact JSON, "type" first, then the variant's fields in declaration order; monitors
// through write_monitors_field; a pong always writes agentStats (null when none).
std::string serialize_control_message(const ControlMessage& message);

// The strict reader: an object whose "type" (any position, once) names a variant; every
// listed field required (agentStats optional), other keys ignored; wrong types, integers
// out of range, repeated keys and trailing text refuse the message.
Result<ControlMessage> parse_control_message(std::string_view text);

// uac_prompt_detected for a secure-desktop state, with its sentence.
UacPromptDetected uac_notice(bool active);

struct ControlChannelArgs {
  // kav-control's ordered sealed sender: monitors_list and pong go out through it.
  std::shared_ptr<peer::SealedSender> sender;
  std::shared_ptr<MonitorsCell> monitors;
  Cell<std::uint64_t> selected_monitor;
  Cell<bool> keyframe_requested;
  Cell<std::uint32_t> target_bitrate_bps;
  Cell<std::uint32_t> target_fps;
  Cell<std::uint32_t> sent_fps;
  Cell<std::uint32_t> sent_kbps;
  Cell<std::uint32_t> capture_width;
  Cell<std::uint32_t> capture_height;
  std::shared_ptr<CallSignalQueue> call_signal_queue;
  // is_process_elevated, asked when the channel opens.
  std::function<bool()> is_elevated;
  // Where the open handler's send task runs.
  boost::asio::any_io_executor executor;
};

// Installs the open handler and the message handler (text and binary alike).
void install_control_channel(rtc::DataChannel& channel, ControlChannelArgs args);

// The two handlers, for tests and for the installer.
void on_control_channel_open(const ControlChannelArgs& args);
void on_control_channel_message(const ControlChannelArgs& args, std::string_view received);

}  // namespace kav::stream
