#include "rtc/sdp_gst.h"

#include <gtest/gtest.h>

namespace kav::rtc {
namespace {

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
