/*
 * Turns a webrtcbin statistics reply into a StatsReport. The reply is a structure whose fields are
 * themselves structures, one per statistics object; parse_webrtcbin_stats visits them with
 * collect, which appends pairs and candidates to the report and passes over other kinds. Text
 * fields that are absent become empty strings.
 */
#include "rtc/stats_gst.h"

#include <gst/webrtc/webrtc.h>

namespace kav::rtc {

namespace {

std::string string_field(const GstStructure* s, const char* name) {
  const gchar* value = gst_structure_get_string(s, name);
  return value ? std::string(value) : std::string();
}

// Accepts both the short and the long spelling of a type; other text, including an absent field,
// gives unspecified.
CandidateType candidate_type(std::string_view text) {
  if (text == "host") return CandidateType::host;
  if (text == "srflx" || text == "server-reflexive") return CandidateType::srflx;
  if (text == "prflx" || text == "peer-reflexive") return CandidateType::prflx;
  if (text == "relay" || text == "relayed") return CandidateType::relay;
  return CandidateType::unspecified;
}

// Returning TRUE keeps the iteration going, so an entry that is skipped does not hide those after
// it.
gboolean collect(GQuark, const GValue* value, gpointer data) {
  auto& report = *static_cast<StatsReport*>(data);
  if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
  const GstStructure* s = gst_value_get_structure(value);
  GstWebRTCStatsType type{};
  if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) return TRUE;
  switch (type) {
    case GST_WEBRTC_STATS_CANDIDATE_PAIR: {
      CandidatePairStats pair;
      pair.id = string_field(s, "id");
      pair.local_candidate_id = string_field(s, "local-candidate-id");
      pair.remote_candidate_id = string_field(s, "remote-candidate-id");
      // The getter leaves the variable untouched when the field is absent, so this initial value
      // is the default.
      gboolean nominated = TRUE;
      gst_structure_get_boolean(s, "nominated", &nominated);
      pair.nominated = nominated;
      report.candidate_pairs.push_back(std::move(pair));
      break;
    }
    case GST_WEBRTC_STATS_LOCAL_CANDIDATE:
    case GST_WEBRTC_STATS_REMOTE_CANDIDATE: {
      CandidateStats candidate;
      candidate.id = string_field(s, "id");
      candidate.type = candidate_type(string_field(s, "candidate-type"));
      candidate.address = string_field(s, "address");
      guint port = 0;
      gst_structure_get_uint(s, "port", &port);
      candidate.port = static_cast<std::uint16_t>(port);
      candidate.protocol = string_field(s, "protocol");
      report.candidates.push_back(std::move(candidate));
      break;
    }
    default:
      break;
  }
  return TRUE;
}

}  // namespace

StatsReport parse_webrtcbin_stats(const GstStructure* reply) {
  StatsReport report;
  // A null reply gives an empty report.
  if (reply) gst_structure_foreach(reply, &collect, &report);
  return report;
}

}  // namespace kav::rtc
