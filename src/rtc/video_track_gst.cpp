#include "rtc/video_track_gst.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/video/video-event.h>
#include <gst/webrtc/webrtc.h>

#include "rtc/gst_signal.h"

namespace kav::rtc {

namespace {

// Used for the payloader's pt and for the RTP caps. The two must agree, or the payloader's output
// would not pass the capsfilter.
constexpr int video_payload_type = 96;

GstElement* make(const char* factory) {
  return gst_element_factory_make(factory, nullptr);
}

// "a=1;b=2" as string fields of the RTP caps, so webrtcbin writes them to the fmtp line.
void add_fmtp_fields(GstCaps* caps, std::string_view fmtp) {
  // The caps must be writable, and only their first structure is changed. Items without "=" or
  // without a key are skipped: "a=1;;b;=2" sets just a. The split is at the first "=", so a value
  // may contain more of them, and a repeated key keeps its last value.
  GstStructure* s = gst_caps_get_structure(caps, 0);
  while (!fmtp.empty()) {
    const auto end = fmtp.find(';');
    std::string_view item = fmtp.substr(0, end);
    fmtp = end == std::string_view::npos ? std::string_view() : fmtp.substr(end + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string key(item.substr(0, eq));
    const std::string value(item.substr(eq + 1));
    gst_structure_set(s, key.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
  }
}

// The offer allows level asymmetry, but the payloader turns the negotiated
// profile-level-id into an upper bound for the stream it accepts, and the encoder's level
// follows the picture size (and may change when the encoder is retuned). So the field is
// kept out of the caps that travel between the payloader and webrtcbin: the browser reads
// profile and level from the parameter sets in the stream.
void strip_profile_level_id(GstCaps* caps) {
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    gst_structure_remove_field(gst_caps_get_structure(caps, i), "profile-level-id");
  }
}

// Runs on the way back of a caps query, when the answer is already filled in; the PULL flag in the
// probe mask selects that moment. The answer belongs to the query and may be shared, so a copy is
// edited and set as the new result. The query holds its own reference, which is why ours is
// dropped.
GstPadProbeReturn strip_from_caps_answer(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (query == nullptr || GST_QUERY_TYPE(query) != GST_QUERY_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* answer = nullptr;
  gst_query_parse_caps_result(query, &answer);
  if (answer == nullptr) return GST_PAD_PROBE_OK;
  GstCaps* stripped = gst_caps_copy(answer);
  strip_profile_level_id(stripped);
  gst_query_set_caps_result(query, stripped);
  gst_caps_unref(stripped);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn strip_from_caps_event(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  // The parsed caps are borrowed from the event, so they have to be copied before the event is
  // released below.
  GstCaps* stripped = gst_caps_copy(caps);
  strip_profile_level_id(stripped);
  GstEvent* replacement = gst_event_new_caps(stripped);
  gst_caps_unref(stripped);
  gst_event_unref(event);
  // The probe owns the event it was given: the old one is released and the new one takes its place
  // in the probe info, from where GStreamer sends it on.
  GST_PAD_PROBE_INFO_DATA(info) = replacement;
  return GST_PAD_PROBE_OK;
}

// Changes only A to Z, independent of the locale, so "video/H264" and "video/h264" compare equal.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// ---- outgoing --------------------------------------------------------------------

Result<std::shared_ptr<GstLocalVideoTrack>> GstLocalVideoTrack::create(GstElement* pipeline,
                                                                       GstElement* webrtc,
                                                                       const VideoTrackInit& init,
                                                                       EventPoster poster) {
  if (ascii_lower(init.codec.mime_type) != "video/h264") {
    return fail(fmt::format("unsupported video codec {}", init.codec.mime_type));
  }
  GstElement* appsrc = make("appsrc");
  GstElement* parse = make("h264parse");
  GstElement* stream = make("capsfilter");
  GstElement* pay = make("rtph264pay");
  GstElement* filter = make("capsfilter");
  if (!appsrc || !parse || !stream || !pay || !filter) {
    for (GstElement* e : {appsrc, parse, stream, pay, filter}) {
      // New elements carry a floating reference that no bin has taken yet; sinking it first makes
      // the unref free the element properly.
      if (e) gst_object_unref(gst_object_ref_sink(e));
    }
    return fail("GStreamer lacks an element of the H.264 send path");
  }

  gst::CapsPtr src_caps(
      gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au"));
  // With do-timestamp the appsrc stamps each buffer on arrival, so write_sample sets only the
  // duration.
  g_object_set(appsrc, "caps", src_caps.get(), "format", GST_FORMAT_TIME, "is-live", TRUE,
               "do-timestamp", TRUE, nullptr);
  // Byte-stream into the payloader: given avcC it would fix the stream's own
  // profile-level-id in its caps, which then must equal the negotiated one.
  g_object_set(stream, "caps", src_caps.get(), nullptr);
  // An interval of -1 repeats the parameter sets with every IDR frame, so a peer can start
  // decoding at any of them. It also reads profile and level there, as the field is stripped from
  // the caps.
  g_object_set(pay, "config-interval", -1, "pt", video_payload_type, nullptr);
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
  // Without the feedback fields the peer sends no picture-loss indications.
  gst::CapsPtr rtp_caps(gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "H264",
      "payload", G_TYPE_INT, video_payload_type, "clock-rate", G_TYPE_INT,
      static_cast<int>(init.codec.clock_rate), "rtcp-fb-nack-pli", G_TYPE_BOOLEAN, TRUE,
      "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, nullptr));
  g_object_set(filter, "caps", rtp_caps.get(), nullptr);
  // The fmtp line goes into the offer through the transceiver's preferences: fixed in
  // the stream's caps, a profile-level-id that differs from the encoder's own (its
  // level follows the picture size) would stop the payloader.
  gst::CapsPtr preferred(gst_caps_copy(rtp_caps.get()));
  // Written to a copy, because rtp_caps is now shared with the capsfilter and must stay free of
  // these fields.
  add_fmtp_fields(preferred.get(), init.codec.fmtp_line);

  // The pipeline takes ownership of the elements here, so failures from now on go through
  // remove_all instead of unreferencing them.
  gst_bin_add_many(GST_BIN(pipeline), appsrc, parse, stream, pay, filter, nullptr);
  auto remove_all = [&] {
    for (GstElement* e : {appsrc, parse, stream, pay, filter}) {
      // An element has to be in the NULL state before its last reference goes, and removal from
      // the bin drops that reference.
      gst_element_set_state(e, GST_STATE_NULL);
      gst_bin_remove(GST_BIN(pipeline), e);
    }
  };
  if (!gst_element_link_many(appsrc, parse, stream, pay, filter, nullptr)) {
    remove_all();
    return fail("linking the H.264 send path failed");
  }
  gst::ObjectPtr<GstPad> sink(gst_element_request_pad_simple(webrtc, "sink_%u"));
  gst::ObjectPtr<GstPad> filter_src(gst_element_get_static_pad(filter, "src"));
  if (!sink || gst_pad_link(filter_src.get(), sink.get()) != GST_PAD_LINK_OK) {
    // A requested pad stays on webrtcbin until it is released explicitly; dropping our reference
    // alone would leave it there.
    if (sink) gst_element_release_request_pad(webrtc, sink.get());
    remove_all();
    return fail("webrtcbin refused the video track");
  }
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  // g_object_get returns a new reference, released after the properties are set.
  g_object_get(sink.get(), "transceiver", &transceiver, nullptr);
  if (transceiver) {
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                 "codec-preferences", preferred.get(), nullptr);
    gst_object_unref(transceiver);
  }

  gst::ObjectPtr<GstPad> pay_src(gst_element_get_static_pad(pay, "src"));
  // The query probes sit on both sides of the capsfilter: one cleans what webrtcbin answers to the
  // filter, the other what the payloader finally sees. The event probe below covers the opposite
  // direction, the caps sent on to webrtcbin. They are installed before the elements start, so the
  // first negotiation already passes through them.
  gst_pad_add_probe(
      pay_src.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM | GST_PAD_PROBE_TYPE_PULL),
      &strip_from_caps_answer, nullptr, nullptr);
  gst_pad_add_probe(
      filter_src.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM | GST_PAD_PROBE_TYPE_PULL),
      &strip_from_caps_answer, nullptr, nullptr);
  gst_pad_add_probe(filter_src.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &strip_from_caps_event,
                    nullptr, nullptr);

  auto track = std::make_shared<GstLocalVideoTrack>(appsrc, std::move(poster));
  track->set_ids(init.track_id, init.stream_id);
  gst::ObjectPtr<GstPad> src_pad(gst_element_get_static_pad(appsrc, "src"));
  // The appsrc's pad is where upstream events arrive after crossing the whole branch. The probe
  // gets weak data, so it does not keep the track alive, and the free function runs when the probe
  // goes away.
  gst_pad_add_probe(src_pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &on_upstream_event,
                    gst::new_weak_data(track), &gst::free_weak_data<GstLocalVideoTrack>);
  // Starts from the downstream end, so each element finds the next one ready before the appsrc can
  // push.
  for (GstElement* e : {filter, pay, stream, parse, appsrc}) {
    gst_element_sync_state_with_parent(e);
  }
  return track;
}

GstLocalVideoTrack::GstLocalVideoTrack(GstElement* appsrc, EventPoster poster)
    : appsrc_(gst::ref(appsrc)), poster_(std::move(poster)) {}

// Takes one whole access unit in byte-stream format per call, as the appsrc's caps promise. The
// data is copied, so the caller may reuse its memory on return.
Status GstLocalVideoTrack::write_sample(std::span<const std::uint8_t> access_unit,
                                        std::chrono::nanoseconds duration) {
  if (closed_) return fail("the video track is closed");
  if (access_unit.empty()) return fail("empty access unit");
  GstBuffer* buffer = gst_buffer_new_memdup(access_unit.data(), access_unit.size());
  GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration.count());
  // The push takes ownership of the buffer even when it fails, so there is nothing to release
  // here. A branch that is not running answers with a flow error, which becomes the returned
  // failure.
  const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buffer);
  if (flow != GST_FLOW_OK) {
    return fail(fmt::format("the video track refused a sample: {}", gst_flow_get_name(flow)));
  }
  return {};
}

// Runs on the GStreamer thread that carries the event. The event is only observed and continues to
// the appsrc; every matching request is posted, without merging repeats.
GstPadProbeReturn GstLocalVideoTrack::on_upstream_event(GstPad*, GstPadProbeInfo* info,
                                                        gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || !gst_video_event_is_force_key_unit(event)) return GST_PAD_PROBE_OK;
  gboolean all_headers = FALSE;
  if (!gst_video_event_parse_upstream_force_key_unit(event, nullptr, &all_headers, nullptr)) {
    return GST_PAD_PROBE_OK;
  }
  // The RTP session turns a full-intra request into a request with all headers.
  const KeyframeRequest kind =
      all_headers ? KeyframeRequest::full_intra : KeyframeRequest::picture_loss;
  if (auto self = gst::lock<GstLocalVideoTrack>(data)) {
    // The strong reference in the task keeps the track alive until its handler has run.
    self->poster_.post([self, kind] { self->on_keyframe_request_.invoke(kind); });
  }
  return GST_PAD_PROBE_OK;
}

// ---- incoming --------------------------------------------------------------------

Result<std::shared_ptr<GstRemoteTrack>> GstRemoteTrack::create(
    GstElement* pipeline, GstPad* pad, EventPoster poster,
    std::shared_ptr<SharedBudget> unit_budget) {
  gst::CapsPtr caps(gst_pad_get_current_caps(pad));
  if (!caps) caps.reset(gst_pad_query_caps(pad, nullptr));
  if (!caps || gst_caps_is_empty(caps.get())) return fail("the incoming track has no caps");
  const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
  const gchar* media = gst_structure_get_string(s, "media");
  const gchar* encoding = gst_structure_get_string(s, "encoding-name");
  guint ssrc = 0;
  gst_structure_get_uint(s, "ssrc", &ssrc);
  const TrackKind kind =
      media && std::string_view(media) == "video" ? TrackKind::video : TrackKind::audio;
  const bool h264 =
      kind == TrackKind::video && encoding && ascii_lower(encoding) == std::string("h264");
  auto track = std::make_shared<GstRemoteTrack>(pad, kind, ssrc, std::move(poster));
  if (auto built = track->build_branch(pipeline, h264 ? std::move(unit_budget) : nullptr); !built)
    return fail(built.error());
  return track;
}

GstRemoteTrack::GstRemoteTrack(GstPad* pad, TrackKind kind, std::uint32_t ssrc, EventPoster poster)
    : pad_(gst::ref(pad)), kind_(kind), ssrc_(ssrc), poster_(std::move(poster)) {}

// An H.264 track is given a budget for its assembler; other tracks none.
Status GstRemoteTrack::build_branch(GstElement* pipeline,
                                    std::shared_ptr<SharedBudget> unit_budget) {
  if (unit_budget) assembler_.emplace(std::move(unit_budget));
  GstElement* sink = make("fakesink");
  if (!sink) return fail("GStreamer lacks fakesink");
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(pipeline), sink);
  gst_element_sync_state_with_parent(sink);
  gst::ObjectPtr<GstPad> sink_pad(gst_element_get_static_pad(sink, "sink"));
  if (gst_pad_link(pad_.get(), sink_pad.get()) != GST_PAD_LINK_OK) {
    return fail("linking the incoming track failed");
  }
  gst_pad_add_probe(
      pad_.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      &on_rtp, gst::new_weak_data(shared_from_this()), &gst::free_weak_data<GstRemoteTrack>);
  return {};
}

void GstRemoteTrack::report_packet(GstBuffer* buffer) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
  const RtpPacketInfo info{gst_rtp_buffer_get_seq(&rtp), gst_rtp_buffer_get_payload_len(&rtp)};
  std::vector<AccessUnit> units;
  if (assembler_) {
    const auto* payload = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
    const RtpPayload packet{info.sequence_number,
                            gst_rtp_buffer_get_timestamp(&rtp),
                            gst_rtp_buffer_get_marker(&rtp) != FALSE,
                            {payload, payload ? info.payload_size : 0}};
    std::lock_guard lock(assembler_mutex_);
    units = assembler_->push(packet);
  }
  gst_rtp_buffer_unmap(&rtp);
  // The notice of a packet goes ahead of the units it completes.
  poster_.post([self = shared_from_this(), info] { self->on_rtp_packet_.invoke(info); });
  for (AccessUnit& unit : units) {
    poster_.post([self = shared_from_this(), unit = std::move(unit)]() mutable {
      self->on_access_unit_.invoke(std::move(unit));
    });
  }
}

GstPadProbeReturn GstRemoteTrack::on_rtp(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto self = gst::lock<GstRemoteTrack>(data);
  // Posted even before a handler is installed: the track's announcement is ahead of it on
  // the strand, so packets that arrive while it is on its way still reach the handler the
  // announcement installs, as the access units made of them do.
  if (!self) return GST_PAD_PROBE_OK;
  // The macros merely cast the probe's one data pointer, so the type bits have to tell whether it
  // is a buffer or a list.
  if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
      buffer && (info->type & GST_PAD_PROBE_TYPE_BUFFER)) {
    self->report_packet(buffer);
  } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
             list && (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)) {
    const guint n = gst_buffer_list_length(list);
    for (guint i = 0; i < n; ++i) self->report_packet(gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

Status GstRemoteTrack::request_keyframe(KeyframeRequest kind) {
  if (ended_) return fail("the track has ended");
  // Sent upstream into webrtcbin, the RTP session answers it with a picture-loss
  // indication, or with a full-intra request when all headers are asked for.
  GstEvent* event = gst_video_event_new_upstream_force_key_unit(
      GST_CLOCK_TIME_NONE, kind == KeyframeRequest::full_intra, 0);
  // Sending consumes the event whether or not it is accepted.
  if (!gst_pad_send_event(pad_.get(), event)) return fail("the keyframe request was refused");
  return {};
}

void GstRemoteTrack::report_ended() {
  // The atomic exchange lets exactly one caller through, even when the pad's removal and the
  // closing connection arrive together. From here on request_keyframe fails, possibly before the
  // handler has run.
  if (ended_.exchange(true)) return;
  poster_.post([self = shared_from_this()] { self->on_ended_.invoke(); });
}

}  // namespace kav::rtc
