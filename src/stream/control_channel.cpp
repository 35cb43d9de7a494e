#include "stream/control_channel.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "core/text/json.h"
#include "peer/session_crypto.h"
#include "platform/capture/monitor_json.h"
#include "stream/call_signal_queue.h"

namespace kav::stream {

namespace {

// Unwraps a Result into a new variable or returns its error from the enclosing function, which
// must itself return a Result. It expands to several statements, so it needs a braced block, and
// var must be a name not yet used there.
#define KAV_TRY(var, expr)                              \
  auto var##_result = (expr);                           \
  if (!var##_result) return fail(var##_result.error()); \
  auto var = std::move(*var##_result)

// The position of a name in fields is the number callers later pass to the reader, so a list and
// the calls that follow it must be changed together.
Result<json::RecordReader> open_object(const json::Value& value,
                                       std::initializer_list<std::string_view> fields) {
  if (!value.is_object()) return fail("invalid type: expected an object");
  return json::RecordReader::open(value, fields);
}

// Each field is required, and the first one that fails ends the read with its error. x and y are
// signed because a display may lie left of or above the primary one.
Result<platform::MonitorInfo> read_monitor(const json::Value& value) {
  KAV_TRY(r, open_object(value, {"index", "id", "name", "width", "height", "x", "y", "dpiScale",
                                 "isPrimary"}));
  platform::MonitorInfo out;
  KAV_TRY(index, r.required_u64(0));
  KAV_TRY(id, r.required_string(1));
  KAV_TRY(name, r.required_string(2));
  KAV_TRY(width, r.required_u32(3));
  KAV_TRY(height, r.required_u32(4));
  KAV_TRY(x, r.required_i32(5));
  KAV_TRY(y, r.required_i32(6));
  KAV_TRY(dpi, r.required_f64(7));
  KAV_TRY(primary, r.required_bool(8));
  out.index = index;
  out.id = std::move(id);
  out.name = std::move(name);
  out.width = width;
  out.height = height;
  out.x = x;
  out.y = y;
  out.dpi_scale = static_cast<float>(dpi);
  out.is_primary = primary;
  return out;
}

// All fields are required once the object is present, so the default codec and encoder name of
// AgentStreamStats never fill a gap.
Result<AgentStreamStats> read_stats(const json::Value& value) {
  KAV_TRY(r, open_object(value, {"fps", "bitrateKbps", "width", "height", "codec", "encoderName"}));
  AgentStreamStats out;
  KAV_TRY(fps, r.required_u32(0));
  KAV_TRY(kbps, r.required_u32(1));
  KAV_TRY(width, r.required_u32(2));
  KAV_TRY(height, r.required_u32(3));
  KAV_TRY(codec, r.required_string(4));
  KAV_TRY(encoder, r.required_string(5));
  out.fps = fps;
  out.bitrate_kbps = kbps;
  out.width = width;
  out.height = height;
  out.codec = std::move(codec);
  out.encoder_name = std::move(encoder);
  return out;
}

Result<ControlMessage> read_variant(const json::Value& value, std::string_view type) {
  if (type == "monitors_list") {
    KAV_TRY(r, open_object(value, {"monitors", "activeMonitorIndex", "isElevated"}));
    KAV_TRY(list_value, r.required(0));
    const json::Array* list = list_value->array();
    if (list == nullptr) return fail("invalid type for `monitors`: expected an array");
    MonitorsList out;
    // One bad entry refuses the whole list.
    for (const json::Value& entry : *list) {
      KAV_TRY(monitor, read_monitor(entry));
      out.monitors.push_back(std::move(monitor));
    }
    KAV_TRY(active, r.required_u64(1));
    KAV_TRY(elevated, r.required_bool(2));
    out.active_monitor_index = active;
    out.is_elevated = elevated;
    return out;
  }
  if (type == "select_monitor") {
    KAV_TRY(r, open_object(value, {"monitorIndex"}));
    KAV_TRY(index, r.required_u64(0));
    return SelectMonitor{index};
  }
  if (type == "request_keyframe") return RequestKeyframe{};
  if (type == "quality_hint") {
    KAV_TRY(r, open_object(value, {"maxBitrateKbps", "targetFps"}));
    KAV_TRY(kbps, r.required_u32(0));
    KAV_TRY(fps, r.required_u32(1));
    return QualityHint{kbps, fps};
  }
  if (type == "uac_prompt_detected") {
    KAV_TRY(r, open_object(value, {"active", "message"}));
    KAV_TRY(active, r.required_bool(0));
    KAV_TRY(message, r.required_string(1));
    return UacPromptDetected{active, std::move(message)};
  }
  if (type == "ping") {
    KAV_TRY(r, open_object(value, {"timestamp"}));
    KAV_TRY(timestamp, r.required_u64(0));
    return Ping{timestamp};
  }
  if (type == "pong") {
    KAV_TRY(r, open_object(value, {"timestamp", "agentStats"}));
    KAV_TRY(timestamp, r.required_u64(0));
    Pong out{timestamp, std::nullopt};
    // A missing key and an explicit null both leave the stats empty; anything else must be a
    // complete stats object, or the pong is refused.
    if (const json::Value* stats = r.field(1); stats != nullptr && !stats->is_null()) {
      KAV_TRY(read, read_stats(*stats));
      out.agent_stats = std::move(read);
    }
    return out;
  }
  return fail(fmt::format("unknown variant `{}`", type));
}

// Visitor with one overload for each variant; a variant without one does not compile. The
// overloads write members only, because serialize_control_message opens and closes the surrounding
// object. The order of the calls is the order on the wire.
struct Writing {
  json::Writer& out;

  void operator()(const MonitorsList& m) const {
    out.key("type").string("monitors_list");
    platform::write_monitors_field(out, m.monitors);
    out.key("activeMonitorIndex").u64(m.active_monitor_index);
    out.key("isElevated").boolean(m.is_elevated);
  }
  void operator()(const SelectMonitor& m) const {
    out.key("type").string("select_monitor");
    out.key("monitorIndex").u64(m.monitor_index);
  }
  void operator()(const RequestKeyframe&) const { out.key("type").string("request_keyframe"); }
  void operator()(const QualityHint& m) const {
    out.key("type").string("quality_hint");
    out.key("maxBitrateKbps").u64(m.max_bitrate_kbps);
    out.key("targetFps").u64(m.target_fps);
  }
  void operator()(const UacPromptDetected& m) const {
    out.key("type").string("uac_prompt_detected");
    out.key("active").boolean(m.active);
    out.key("message").string(m.message);
  }
  void operator()(const Ping& m) const {
    out.key("type").string("ping");
    out.key("timestamp").u64(m.timestamp);
  }
  void operator()(const Pong& m) const {
    out.key("type").string("pong");
    out.key("timestamp").u64(m.timestamp);
    out.key("agentStats");
    if (!m.agent_stats) {
      out.null();
      return;
    }
    const AgentStreamStats& s = *m.agent_stats;
    out.begin_object();
    out.key("fps").u64(s.fps);
    out.key("bitrateKbps").u64(s.bitrate_kbps);
    out.key("width").u64(s.width);
    out.key("height").u64(s.height);
    out.key("codec").string(s.codec);
    out.key("encoderName").string(s.encoder_name);
    out.end_object();
  }
};

void send_on_control(const ControlChannelArgs& args, const ControlMessage& message) {
  // A failed send is ignored; nothing is retried.
  (void)args.sender->send(serialize_control_message(message));
}

}  // namespace

std::string serialize_control_message(const ControlMessage& message) {
  json::Writer out;
  out.begin_object();
  std::visit(Writing{out}, message);
  out.end_object();
  return out.take();
}

Result<ControlMessage> parse_control_message(std::string_view text) {
  KAV_TRY(value, json::parse(text));
  const json::Object* object = value.object();
  if (object == nullptr) return fail("invalid type: expected an internally tagged object");
  // Points into value, which stays alive through the read_variant call.
  const std::string* type = nullptr;
  for (const auto& [name, member] : *object) {
    if (name != "type") continue;
    // Tested before the new value is stored, so a second type key is refused even when it repeats
    // the first.
    if (type != nullptr) return fail("duplicate field `type`");
    type = member.string();
    // Returning here means that a null type after the loop can only stand for a missing key.
    if (type == nullptr) return fail("invalid type for `type`: expected a string");
  }
  if (type == nullptr) return fail("missing field `type`");
  return read_variant(value, *type);
}

UacPromptDetected uac_notice(bool active) {
  return UacPromptDetected{active, std::string(active ? uac_active_message : uac_returned_message)};
}

void on_control_channel_open(const ControlChannelArgs& args) {
  // Copied now, so the list is the one that held when the channel opened, even if the task runs
  // later.
  std::vector<platform::MonitorInfo> monitors = args.monitors->copy();
  args.keyframe_requested->store(true);
  // The task holds its own copy of args, so it does not depend on the caller's reference once
  // posted. It is mutable so that the captured list can be moved into the message.
  auto task = [args, monitors = std::move(monitors)]() mutable {
    const bool elevated = args.is_elevated ? args.is_elevated() : false;
    send_on_control(args, MonitorsList{std::move(monitors), 0, elevated});
  };
  if (args.executor) {
    boost::asio::post(args.executor, std::move(task));
  } else {
    task();
  }
}

void on_control_channel_message(const ControlChannelArgs& args, std::string_view received) {
  auto text = peer::open_session_message(control_channel_label, received);
  if (!text) return;  // the opener logged why
  if (is_call_signal(*text)) {
    (void)args.call_signal_queue->push(*text);  // a full queue drops the new text
    return;
  }
  auto message = parse_control_message(*text);
  if (!message) return;  // dropped silently
  if (const auto* select = std::get_if<SelectMonitor>(&*message)) {
    if (select->monitor_index < args.monitors->size()) {
      args.selected_monitor->store(select->monitor_index);
      args.keyframe_requested->store(true);
    }
  } else if (std::holds_alternative<RequestKeyframe>(*message)) {
    args.keyframe_requested->store(true);
  } else if (const auto* hint = std::get_if<QualityHint>(&*message)) {
    args.target_bitrate_bps->store(std::clamp<std::uint32_t>(hint->max_bitrate_kbps, 300, 12000) *
                                   1000U);
    args.target_fps->store(std::clamp<std::uint32_t>(hint->target_fps, 10, 60));
  } else if (const auto* ping = std::get_if<Ping>(&*message)) {
    AgentStreamStats stats;
    stats.fps = args.sent_fps->load();
    stats.bitrate_kbps = args.sent_kbps->load();
    stats.width = args.capture_width->load();
    stats.height = args.capture_height->load();
    send_on_control(args, Pong{ping->timestamp, std::move(stats)});
  }
  // monitors_list, uac_prompt_detected and pong from the technician: ignored.
}

void install_control_channel(rtc::DataChannel& channel, ControlChannelArgs args) {
  // Both handlers share one constant copy, which lives as long as either of them; what they change
  // lies behind the pointers in it.
  auto shared = std::make_shared<const ControlChannelArgs>(std::move(args));
  channel.set_on_open([shared] { on_control_channel_open(*shared); });
  channel.set_on_message([shared](rtc::DataChannelMessage message) {
    on_control_channel_message(*shared, message.data);
  });
}

}  // namespace kav::stream
