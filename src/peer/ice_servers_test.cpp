#include "peer/ice_servers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kav::peer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

Result<std::vector<rtc::IceServer>> read_and_convert(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(value.error());
  auto configs = read_ice_servers(*value);
  if (!configs) return fail(configs.error());
  return to_rtc_ice_servers(*configs);
}

TEST(IceServers, ReadsAndConvertsEachFormOfRecord) {
  auto servers = read_and_convert(R"([
    {"urls": "stun:10.0.0.5:3478"},
    {"urls": ["stun:10.0.0.5:3478", 7, "turn:10.0.0.5:3478?transport=udp"],
     "username": "u", "credential": "p", "other": {"ignored": true}},
    {"urls": 5, "username": null},
    {"urls": {"a": "stun:x"}},
    {"urls": null, "credential": null},
    ["turn:10.0.0.6:3478", null, null],
    ["turns:10.0.0.7:5349", "name", "secret"]
  ])");
  ASSERT_TRUE(servers.has_value()) << servers.error().long_form();
  ASSERT_EQ(servers->size(), 7u);
  const auto& s = *servers;
  EXPECT_THAT(s[0].urls, ElementsAre("stun:10.0.0.5:3478"));
  EXPECT_EQ(s[0].username, "");
  EXPECT_EQ(s[0].credential, "");
  EXPECT_THAT(s[1].urls, ElementsAre("stun:10.0.0.5:3478", "turn:10.0.0.5:3478?transport=udp"));
  EXPECT_EQ(s[1].username, "u");
  EXPECT_EQ(s[1].credential, "p");
  EXPECT_THAT(s[2].urls, IsEmpty());
  EXPECT_EQ(s[2].username, "");
  EXPECT_THAT(s[3].urls, IsEmpty());
  EXPECT_THAT(s[4].urls, IsEmpty());
  EXPECT_THAT(s[5].urls, ElementsAre("turn:10.0.0.6:3478"));
  EXPECT_EQ(s[5].username, "");
  EXPECT_THAT(s[6].urls, ElementsAre("turns:10.0.0.7:5349"));
  EXPECT_EQ(s[6].username, "name");
  EXPECT_EQ(s[6].credential, "secret");
}

TEST(IceServers, EmptyListYieldsNoServers) {
  auto servers = read_and_convert("[]");
  ASSERT_TRUE(servers.has_value());
  EXPECT_THAT(*servers, IsEmpty());
}

TEST(IceServers, OneUnreadableElementRefusesTheWholeList) {
  struct Case {
    const char* json;
    const char* reason;
  };
  const Case cases[] = {
      {R"([{"urls": "stun:a"}, {"username": "u"}])", "missing key \"urls\""},
      {R"([{"urls": "stun:a", "username": 5}])", "\"username\" must be a string or null"},
      {R"([{"urls": "stun:a", "credential": true}])", "\"credential\" must be a string or null"},
      {R"([{"urls": "stun:a", "urls": "stun:b"}])", "repeated key \"urls\""},
      {R"([{"urls": "a", "username": "u", "username": "v"}])", "repeated key \"username\""},
      {R"([["stun:a", null]])", "expected an array of 3 values, found 2"},
      {R"([["stun:a", null, null, null]])", "expected an array of 3 values, found 4"},
      {R"([["stun:a", 1, null]])", "\"username\" must be a string or null"},
      {R"(["stun:a"])", "expected an object or an array"},
      {R"({"urls": "stun:a"})", "expected an array of struct IceServerConfig"},
  };
  for (const auto& c : cases) {
    auto servers = read_and_convert(c.json);
    ASSERT_FALSE(servers.has_value()) << c.json;
    EXPECT_THAT(servers.error().long_form(), HasSubstr(c.reason)) << c.json;
    EXPECT_THAT(servers.error().long_form(), HasSubstr("struct IceServerConfig")) << c.json;
  }
}

TEST(IceServers, RefusalNeverQuotesACredential) {
  auto servers = read_and_convert(R"([{"urls": "turn:a", "username": "u", "credential": 12345}])");
  ASSERT_FALSE(servers.has_value());
  EXPECT_THAT(servers.error().long_form(), ::testing::Not(HasSubstr("12345")));
}

}  // namespace
}  // namespace kav::peer
