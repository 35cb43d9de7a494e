#include "rtc/sdp_gst.h"

#include <gtest/gtest.h>

namespace kav::rtc {
namespace {

TEST(SdpCandidate, OnlyTheTypeFieldMakesARelayCandidate) {
  struct Case {
    const char* line;
    bool relay;
  };
  const Case cases[] = {
      {"candidate:1 1 UDP 41885439 10.77.0.3 50000 typ relay raddr 10.77.0.1 rport 4000", true},
      {"a=candidate:1 1 udp 41885439 10.77.0.3 50000 typ relay", true},
      {"candidate:1  1 udp 41885439 10.77.0.3 50000  typ relay", true},
      {"candidate:1 1 udp 2122260223 10.77.0.1 4000 typ host", false},
      {"candidate:1 1 udp 1686052607 10.77.0.1 4000 typ srflx raddr 10.0.0.1 rport 9", false},
      {"candidate:1 1 udp 2122260223 10.77.0.1 4000 typ host generation 0 relay", false},
      {"candidate:relay 1 udp 1 10.77.0.1 4000 typ prflx", false},
      {"candidate:1 1 udp 1 10.77.0.1 4000 typ", false},
      {"candidate:1 1 udp 1 10.77.0.1 typ relay", false},
      {"x candidate:1 1 udp 1 10.77.0.1 4000 typ relay", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_relay_candidate(c.line), c.relay) << c.line;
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
