/*
 * Translates session descriptions between text and GStreamer's parsed form, and reads or rewrites
 * single attributes on the way. Functions that start from text and need its structure go through
 * parse, which hands back an owning pointer, so early returns free the message. set_video_msids
 * instead edits the text line by line, and the candidate reader splits one line without GStreamer.
 * Nothing here keeps state between calls.
 */
#include "rtc/sdp_gst.h"

#include <fmt/format.h>
#include <charconv>
#include <iterator>
#include <string>
#include <vector>

#include "rtc/gst_handles.h"

namespace kav::rtc {

namespace {

struct SdpMessageFree {
  void operator()(GstSDPMessage* message) const {
    if (message) gst_sdp_message_free(message);
  }
};
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, SdpMessageFree>;

Result<SdpMessagePtr> parse(std::string_view text) {
  // GStreamer's parser accepts any text; a description begins with its version line.
  if (!text.starts_with("v=")) return fail("the session description cannot be read");
  GstSDPMessage* raw = nullptr;
  if (gst_sdp_message_new(&raw) != GST_SDP_OK) return fail("out of memory for an SDP message");
  SdpMessagePtr message(raw);
  const std::string copy(text);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(copy.data()),
                                   static_cast<guint>(copy.size()), message.get()) != GST_SDP_OK) {
    return fail("the session description cannot be read");
  }
  return message;
}

// Copies the text, because GStreamer's pointer belongs to the message and dies with it. Null
// becomes nullopt, which keeps a missing attribute apart from an empty one.
std::optional<std::string> attribute(const gchar* value) {
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

Result<SdpMediaIds> read_media_ids(std::string_view sdp) {
  auto message = parse(sdp);
  if (!message) return fail(message.error());
  SdpMediaIds ids;
  const auto session_ufrag =
      attribute(gst_sdp_message_get_attribute_val(message->get(), "ice-ufrag"));
  const guint n = gst_sdp_message_medias_len(message->get());
  for (guint i = 0; i < n; ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(message->get(), i);
    ids.mids.push_back(attribute(gst_sdp_media_get_attribute_val(media, "mid")));
    auto ufrag = attribute(gst_sdp_media_get_attribute_val(media, "ice-ufrag"));
    // A section without its own fragment inherits the session's: with "abc" on the session and
    // "xyz" on the second of two m-lines, ufrags is {"abc", "xyz"}.
    ids.ufrags.push_back(ufrag ? ufrag : session_ufrag);
  }
  return ids;
}

Result<GstWebRTCSessionDescription*> to_webrtcbin_description(const SessionDescription& desc) {
  auto message = parse(desc.sdp);
  if (!message) return fail(message.error());
  GstWebRTCSDPType type = GST_WEBRTC_SDP_TYPE_OFFER;
  switch (desc.type) {
    case SdpType::offer:
      type = GST_WEBRTC_SDP_TYPE_OFFER;
      break;
    case SdpType::pranswer:
      type = GST_WEBRTC_SDP_TYPE_PRANSWER;
      break;
    case SdpType::answer:
      type = GST_WEBRTC_SDP_TYPE_ANSWER;
      break;
    case SdpType::rollback:
      type = GST_WEBRTC_SDP_TYPE_ROLLBACK;
      break;
  }
  // The new description takes ownership of the message, hence release(). The caller owns the
  // description and has to free it.
  return gst_webrtc_session_description_new(type, message->release());
}

void set_max_message_size(GstWebRTCSessionDescription* desc, std::size_t size) {
  const std::string value = std::to_string(size);
  const guint n = gst_sdp_message_medias_len(desc->sdp);
  for (guint i = 0; i < n; ++i) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(desc->sdp, i));
    if (g_strcmp0(gst_sdp_media_get_media(media), "application") != 0) continue;
    // Runs from the last attribute to the first, since a removal shifts those behind it. The
    // unsigned counter stays one above the index, so 3 attributes give 2, 1, 0 without wrapping.
    for (guint a = gst_sdp_media_attributes_len(media); a > 0; --a) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a - 1);
      if (g_strcmp0(attribute->key, "max-message-size") == 0) {
        gst_sdp_media_remove_attribute(media, a - 1);
      }
    }
    gst_sdp_media_add_attribute(media, "max-message-size", value.c_str());
  }
}

std::optional<CandidateLine> read_candidate_line(std::string_view line) {
  if (line.starts_with("a=")) line.remove_prefix(2);
  constexpr std::string_view prefix = "candidate:";
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  CandidateLine out;
  std::string_view* const placed[] = {&out.foundation, &out.component, &out.transport,
                                      &out.priority,   &out.address,   &out.port};
  std::optional<std::string_view> key;
  // Separate from out.type, as a typ pair with an empty value still counts as present.
  bool typed = false;
  std::size_t index = 0;
  for (bool more = true; more; ++index) {
    const std::size_t blank = line.find(' ');
    more = blank != std::string_view::npos;
    const std::string_view field = line.substr(0, blank);
    if (more) line.remove_prefix(blank + 1);
    if (index < std::size(placed)) {
      *placed[index] = field;
    } else if (!key) {
      key = field;
    } else {
      if (*key == "typ") {
        out.type = field;
        typed = true;
      }
      // The next field is a key again. A line lacking its port puts "typ" into port and leaves
      // "relay" as a key with no value, so it is refused.
      key.reset();
    }
  }
  // A key without its value: libnice refuses the whole line.
  if (key || !typed) return std::nullopt;
  return out;
}

bool is_relay_candidate(std::string_view line) {
  const auto candidate = read_candidate_line(line);
  return candidate && candidate->type == "relay";
}

std::size_t peer_max_message_size(std::string_view sdp) {
  constexpr std::size_t unannounced = max_message_size;
  auto message = parse(sdp);
  if (!message) return unannounced;
  const guint n = gst_sdp_message_medias_len(message->get());
  for (guint i = 0; i < n; ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(message->get(), i);
    if (g_strcmp0(gst_sdp_media_get_media(media), "application") != 0) continue;
    const gchar* value = gst_sdp_media_get_attribute_val(media, "max-message-size");
    if (!value) return unannounced;
    std::size_t size = 0;
    const std::string_view text(value);
    // from_chars skips no blanks and takes no sign for an unsigned type. Overflow and leftover
    // text, as in "1024x", also lead to the default.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
    if (ec != std::errc() || end != text.data() + text.size()) return unannounced;
    return size == 0 ? max_message_size : size;
  }
  return unannounced;
}

SessionDescription from_webrtcbin_description(const GstWebRTCSessionDescription* desc) {
  SessionDescription out;
  switch (desc->type) {
    case GST_WEBRTC_SDP_TYPE_PRANSWER:
      out.type = SdpType::pranswer;
      break;
    case GST_WEBRTC_SDP_TYPE_ANSWER:
      out.type = SdpType::answer;
      break;
    case GST_WEBRTC_SDP_TYPE_ROLLBACK:
      out.type = SdpType::rollback;
      break;
    default:
      out.type = SdpType::offer;
      break;
  }
  out.sdp = gst::take_string(gst_sdp_message_as_text(desc->sdp));
  return out;
}

std::string set_video_msids(std::string_view sdp, const std::vector<TrackIds>& tracks) {
  std::vector<std::string_view> lines;
  for (std::size_t from = 0; from < sdp.size();) {
    std::size_t end = sdp.find("\r\n", from);
    // A last line without a line break runs to the end of the text; the output gives it a break.
    if (end == std::string_view::npos) end = sdp.size();
    lines.push_back(sdp.substr(from, end - from));
    from = end + 2;
  }
  std::string out;
  out.reserve(sdp.size() + 64 * tracks.size());
  const TrackIds* current = nullptr;  // the section being written, when it is rewritten
  std::size_t video = 0;
  bool msid_written = false;
  // Called after the mid line, at the next m= line and at the end of the text; the flag keeps it
  // to one line per section.
  auto write_msid = [&] {
    if (current && !msid_written) {
      out += fmt::format("a=msid:{} {}\r\n", current->stream_id, current->track_id);
      msid_written = true;
    }
  };
  for (std::string_view line : lines) {
    if (line.starts_with("m=")) {
      // Finishes the previous section while current still names its track and before the new m=
      // line is written.
      write_msid();
      current = nullptr;
      msid_written = false;
      if (line.starts_with("m=video ")) {
        if (video < tracks.size() && !tracks[video].track_id.empty()) current = &tracks[video];
        // Counts skipped sections as well, so tracks stay matched by position: with {{"", ""},
        // {"t", "s"}} the second video section gets "a=msid:s t".
        ++video;
      }
    } else if (current) {
      if (line.starts_with("a=msid:")) continue;
      if (line.starts_with("a=ssrc:")) {
        const std::size_t at = line.find(" msid:");
        if (at != std::string_view::npos) {
          out += fmt::format("{} msid:{} {}\r\n", line.substr(0, at), current->stream_id,
                             current->track_id);
          continue;
        }
      }
      out.append(line);
      out += "\r\n";
      // Right after the section's mid, where a browser writes it.
      if (line.starts_with("a=mid:")) write_msid();
      continue;
    }
    out.append(line);
    out += "\r\n";
  }
  // No m= line follows the last section, so its pending line is written here.
  write_msid();
  return out;
}

}  // namespace kav::rtc
