#include "rtc/ice_server_uri.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kav::rtc {
namespace {

using ::testing::ElementsAre;

TEST(RtcIceServerUri, StunAndTurnUrlsBecomeWebrtcbinUris) {
  const auto out = to_webrtcbin_ice_servers({
      {{"stun:10.0.0.5:3478", "stun:10.0.0.6"}, "", ""},
      {{"turn:10.0.0.5:3478?transport=udp", "TURNS:turn.example:443", "turn:[fd00::1]"},
       "user:name@x",
       "p/ss w%rd"},
      {{"http://10.0.0.5", "turn:", "turn:u:p@10.0.0.5:3478", "turn:host:port"}, "u", "p"},
  });
  EXPECT_EQ(out.stun, "stun://10.0.0.5:3478");
  EXPECT_THAT(out.turn,
              ElementsAre("turn://user%3Aname%40x:p%2Fss%20w%25rd@10.0.0.5:3478?transport=udp",
                          "turns://user%3Aname%40x:p%2Fss%20w%25rd@turn.example:443",
                          "turn://user%3Aname%40x:p%2Fss%20w%25rd@[fd00::1]:3478"));
  // Skipped URLs are named for the log without anything that could be a credential.
  EXPECT_THAT(out.skipped, ElementsAre("stun:10.0.0.6", "http://10.0.0.5", "turn:", "turn:(hidden)",
                                       "turn:host:port"));
}

TEST(RtcIceServerUri, PercentEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode("a b:c@d/e?f%\xc3\xa9"), "a%20b%3Ac%40d%2Fe%3Ff%25%C3%A9");
  EXPECT_EQ(percent_encode(""), "");
}

}  // namespace
}  // namespace kav::rtc
