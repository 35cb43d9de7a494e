#include "rtc/sdp_gst.h"

#include <gtest/gtest.h>
#include <nice/agent.h>

#include <optional>
#include <string>

namespace kav::rtc {
namespace {

// The type libnice reads from a line (the stack hands it the peer's lines), or nothing
// when libnice refuses the line.
std::optional<std::string> libnice_type(std::string_view line) {
  static NiceAgent* const agent = nice_agent_new(nullptr, NICE_COMPATIBILITY_RFC5245);
  static const guint stream = nice_agent_add_stream(agent, 1);
  if (line.starts_with("a=")) line.remove_prefix(2);
  const std::string sdp = "a=" + std::string(line);
  NiceCandidate* candidate = nice_agent_parse_remote_candidate_sdp(agent, stream, sdp.c_str());
  if (candidate == nullptr) return std::nullopt;
  static const char* const names[] = {"host", "srflx", "prflx", "relay"};
  std::string type = names[candidate->type];
  nice_candidate_free(candidate);
  return type;
}

// The relay check reads the type where libnice does: among the key and value pairs after
// the port, the last "typ" counting.
TEST(SdpCandidate, TheTypeIsReadAsLibniceReadsIt) {
  struct Case {
    const char* line;
    bool relay;
  };
  const Case cases[] = {
      {"candidate:1 1 UDP 41885439 10.77.0.3 50000 typ relay raddr 10.77.0.1 rport 4000", true},
      {"a=candidate:1 1 udp 41885439 10.77.0.3 50000 typ relay", true},
      {"candidate:1 1 udp 1 203.0.113.5 3478 raddr 0.0.0.0 typ relay", true},
      {"candidate:1 1 udp 1 203.0.113.5 3478 generation 0 typ relay", true},
      {"candidate:1 1 udp 1 203.0.113.5 3478 typ host typ relay", true},
      {"candidate:1 1 udp 1 203.0.113.5 3478 typ relay typ host", false},
      {"candidate:1 1 udp 2122260223 10.77.0.1 4000 typ host", false},
      {"candidate:1 1 udp 1686052607 10.77.0.1 4000 typ srflx raddr 10.0.0.1 rport 9", false},
      {"candidate:1 1 udp 2122260223 10.77.0.1 4000 typ host generation 0 relay", false},
      {"candidate:1 1 udp 1 10.77.0.1 4000 typ relay ", false},  // an empty field after a blank
      {"candidate:1 1 udp 1 10.77.0.1 4000 typ Relay", false},
      {"candidate:relay 1 udp 1 10.77.0.1 4000 typ prflx", false},
      {"candidate:1 1 udp 1 10.77.0.1 4000 typ", false},
      {"candidate:1 1 udp 1 10.77.0.1 typ relay", false},
      {"x candidate:1 1 udp 1 10.77.0.1 4000 typ relay", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_relay_candidate(c.line), c.relay) << c.line;
    // Where libnice takes the line, it reads the type we read.
    if (const auto reference = libnice_type(c.line)) {
      const auto ours = read_candidate_line(c.line);
      ASSERT_TRUE(ours.has_value()) << c.line;
      EXPECT_EQ(ours->type, *reference) << c.line;
    }
  }
  // The fields in their places, as our own candidates carry them.
  const auto host = read_candidate_line("candidate:7 1 UDP 2122260223 10.0.0.1 4000 typ host");
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->address, "10.0.0.1");
  EXPECT_EQ(host->port, "4000");
  EXPECT_EQ(host->type, "host");
}

TEST(SdpMsid, VideoSectionsTakeTheirTracksIdsAndOthersStay) {
  const std::string sdp =
      "v=0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=mid:video0\r\n"
      "a=msid:webrtctransceiver0 x\r\n"
      "a=ssrc:42 msid:user123 webrtctransceiver0\r\n"
      "a=ssrc:42 cname:user123\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=mid:application1\r\n";
  EXPECT_EQ(set_video_msids(sdp, {{"kav-desktop", "kav-stream"}}),
            "v=0\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
            "a=mid:video0\r\n"
            "a=msid:kav-stream kav-desktop\r\n"
            "a=ssrc:42 msid:kav-stream kav-desktop\r\n"
            "a=ssrc:42 cname:user123\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
            "a=mid:application1\r\n");
  // No entry for a section, or an empty id: unchanged.
  EXPECT_EQ(set_video_msids(sdp, {}), sdp);
  EXPECT_EQ(set_video_msids(sdp, {{"", ""}}), sdp);
  // A section without a mid gets the line at its end.
  EXPECT_EQ(set_video_msids("m=video 9 RTP 96\r\na=sendonly\r\n", {{"t", "s"}}),
            "m=video 9 RTP 96\r\na=sendonly\r\na=msid:s t\r\n");
}

}  // namespace
}  // namespace kav::rtc
