#include "viewer/viewer_events.h"

#include "core/text/json.h"

namespace kav::viewer {

namespace {

// The key is already written when this is called, so an absent text must still produce a value:
// null.
void optional_text(json::Writer& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

// There is no catch-all overload, so a new alternative in ViewerEvent does not compile until it is
// handled here.
struct Write {
  json::Writer& out;
  void operator()(const event::IceCandidate& e) const {
    out.key("type").string("iceCandidate").key("candidate").begin_object();
    out.key("candidate").string(e.candidate.candidate).key("sdpMid");
    optional_text(out, e.candidate.sdp_mid);
    out.key("sdpMLineIndex");
    // Tests for presence, not for the value: index 0 is written as 0 and only an absent index as
    // null.
    if (e.candidate.sdp_mline_index) {
      out.u64(*e.candidate.sdp_mline_index);
    } else {
      out.null();
    }
    out.key("usernameFragment");
    optional_text(out, e.candidate.username_fragment);
    out.end_object();
  }
  void operator()(const event::ConnectionState& e) const {
    out.key("type").string("connectionState").key("state").string(e.state);
  }
  void operator()(const event::DataChannelOpen& e) const {
    out.key("type").string("dataChannelOpen").key("label").string(e.label);
  }
  void operator()(const event::DataChannelClose& e) const {
    out.key("type").string("dataChannelClose").key("label").string(e.label);
  }
  void operator()(const event::DataChannelMessage& e) const {
    out.key("type").string("dataChannelMessage").key("label").string(e.label);
    out.key("data").string(e.data);
  }
  void operator()(const event::Track&) const { out.key("type").string("track"); }
};

}  // namespace

std::string viewer_event_json(const ViewerEvent& event) {
  json::Writer out;
  out.begin_object();
  std::visit(Write{out}, event);
  out.end_object();
  return out.take();
}

void emit_viewer_event(const platform::ChannelSender& channel, const ViewerEvent& event) {
  (void)channel.send(viewer_event_json(event));
}

}  // namespace kav::viewer
