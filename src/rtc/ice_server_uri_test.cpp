#include "rtc/ice_server_uri.h"

#include <gmock/gmock.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  EXPECT_THAT(out.skipped, ElementsAre("stun:10.0.0.6", "http://10.0.0.5",
                                       "turn:", "turn:10.0.0.5:3478", "turn:host:port"));
}

// What webrtcbin would read from a URL we hand it: host, port, user information and query.
struct Read {
  std::string host;
  unsigned port = 0;
  std::string userinfo;
  std::string query;
};

std::optional<Read> webrtcbin_reads(const std::string& uri) {
  gst_init(nullptr, nullptr);
  GstUri* parsed = gst_uri_from_string_escaped(uri.c_str());
  if (parsed == nullptr) return std::nullopt;
  Read read;
  if (const gchar* host = gst_uri_get_host(parsed)) read.host = host;
  read.port = gst_uri_get_port(parsed);
  if (const gchar* userinfo = gst_uri_get_userinfo(parsed)) read.userinfo = userinfo;
  if (gchar* query = gst_uri_get_query_string(parsed)) {
    read.query = query;
    g_free(query);
  }
  gst_uri_unref(parsed);
  return read;
}

// A URL is used only when webrtcbin reads from it the server we meant; every other one is
// skipped, so that its "is not used" line is written.
TEST(RtcIceServerUri, OnlyUrlsWebrtcbinReadsAsWeDoAreUsed) {
  struct Case {
    const char* url;
    const char* host;  // empty: skipped
    unsigned port;
  };
  const Case cases[] = {
      {"turn:turn.example.com:3478", "turn.example.com", 3478},
      {"turn:Turn-1.Example.com.", "Turn-1.Example.com.", 3478},
      {"turns:[2001:db8::5]:65535", "2001:db8::5", 65535},
      {"turn:[::ffff:10.0.0.1]:1", "::ffff:10.0.0.1", 1},
      {"turn:turn.example.com:03478?transport=tcp", "turn.example.com", 3478},
      {"turn:turn.example.#om:3478", "", 0},
      {"turn:turn.example.com:99999", "", 0},
      {"turn:turn.example.com:0", "", 0},
      {"turn:turn.example.com:", "", 0},
      {"turn:turn.example.com:34a8", "", 0},
      {"turn:a:b:3478", "", 0},
      {"turn:host%41:3478", "", 0},
      {"turn:two words:3478", "", 0},
      {"turn:tab\there:3478", "", 0},
      {"turn:caf\xc3\xa9.example:3478", "", 0},
      {"turn:[fe80::1%eth0]:3478", "", 0},
      {"turn:[not-v6]:3478", "", 0},
      {"turn:[]:3478", "", 0},
      {"turn:[2001:db8::5]3478", "", 0},
      {"turn:turn.example.com:3478?transport=UDP", "", 0},
      {"turn:turn.example.com:3478?transport=udp#x", "", 0},
      {"turn:turn.example.com:3478?other=1", "", 0},
  };
  for (const auto& c : cases) {
    const auto out = to_webrtcbin_ice_servers({{{c.url}, "us er", "p@ss"}});
    if (c.host[0] == '\0') {
      EXPECT_TRUE(out.turn.empty()) << c.url;
      EXPECT_EQ(out.skipped.size(), 1u) << c.url;
      continue;
    }
    ASSERT_EQ(out.turn.size(), 1u) << c.url;
    const auto read = webrtcbin_reads(out.turn[0]);
    ASSERT_TRUE(read.has_value()) << out.turn[0];
    EXPECT_EQ(read->host, c.host) << c.url;
    EXPECT_EQ(read->port, c.port) << c.url;
    EXPECT_EQ(read->userinfo, "us%20er:p%40ss") << c.url;
    EXPECT_THAT(read->query, ::testing::AnyOf("", "transport=udp", "transport=tcp")) << c.url;
  }
  // A STUN URL by the same rules.
  EXPECT_EQ(to_webrtcbin_ice_servers({{{"stun:[2001:db8::1]:19302"}, "", ""}}).stun,
            "stun://[2001:db8::1]:19302");
  EXPECT_FALSE(to_webrtcbin_ice_servers({{{"stun:s.example:70000"}, "", ""}}).stun.has_value());
}

// The log line of a skipped URL gives scheme, host and port, never what stands before an '@'.
TEST(RtcIceServerUri, SkippedUrlsAreLoggedWithoutTheirUserInformation) {
  const std::pair<const char*, const char*> cases[] = {
      {"turn:alice:s3cret@turn.example.com:3478", "turn:turn.example.com:3478"},
      {"alice:s3cret@turn.example.com:3478", "turn.example.com:3478"},
      {"s3cret@turn.example.com", "turn.example.com"},
      {"TURN:a:b@c@turn.example.com:3478?transport=udp", "turn:turn.example.com:3478"},
      {"turn:p?ss@turn.example.com", "turn:turn.example.com"},
      {"turn:turn.example.com:99999?transport=udp", "turn:turn.example.com:99999"},
      {"ftp://files.example.com", "ftp://files.example.com"},
  };
  for (const auto& [url, logged] : cases) EXPECT_EQ(redacted_url(url), logged) << url;
}

TEST(RtcIceServerUri, PercentEncodingKeepsOnlyUnreservedBytes) {
  EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode("a b:c@d/e?f%\xc3\xa9"), "a%20b%3Ac%40d%2Fe%3Ff%25%C3%A9");
  EXPECT_EQ(percent_encode(""), "");
}

}  // namespace
}  // namespace kav::rtc
