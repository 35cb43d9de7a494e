#include "backend/signaling/signaling_payloads.h"

#include <gtest/gtest.h>

namespace kav::backend {
namespace {

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value{nullptr};
}

constexpr std::string_view request_object =
    R"({"sessionId":"s","sessionToken":"t","agentId":"a","agentName":"N","agentEmail":"e",)"
    R"("organizationName":"o","expiresAt":"x","priority":{"deep":[1]},)"
    R"("requestedPermissions":{"remoteControl":true,"clipboard":false,"fileTransfer":true}})";

TEST(PayloadRecords, ConnectionRequest) {
  auto read = read_connection_request(parse(request_object));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->session_id, "s");
  EXPECT_EQ(read->agent_name, "N");
  EXPECT_FALSE(read->reason);
  EXPECT_EQ(read->requested_permissions, (RequestedPermissions{true, false, true}));

  auto as_array =
      read_connection_request(parse(R"(["s","t","a","N","e","o",null,"x",[true,false,true]])"));
  ASSERT_TRUE(as_array);
  EXPECT_EQ(*as_array, *read);

  struct Case {
    std::string text;
    std::string error;  // empty: readable
  };
  std::string base(request_object);
  const auto with = [&](std::string_view from, std::string_view to) {
    std::string t = base;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::vector<Case> cases = {
      {with("\"expiresAt\"", "\"reason\":null,\"expiresAt\""), ""},
      {with("\"expiresAt\"", "\"reason\":\"\",\"expiresAt\""), ""},
      {with("\"expiresAt\"", "\"reason\":5,\"expiresAt\""), "x"},
      {with("\"agentName\":\"N\"", "\"agentName\":\"N\",\"agentName\":\"M\""),
       "repeated key \"agentName\""},
      {with(",\"fileTransfer\":true", ""), "missing key \"fileTransfer\""},
      {with("\"clipboard\":false", "\"clipboard\":\"true\""), "x"},
      {with("\"sessionId\":\"s\"", "\"SessionId\":\"s\""), "missing key \"sessionId\""},
      {R"(["s","t","a","N","e","o",null,"x"])", "x"},
      {"5", "invalid type: expected struct ConnectionRequestPayload"},
      {with("{\"remoteControl\":true,\"clipboard\":false,\"fileTransfer\":true}", "7"),
       "invalid type: expected struct RequestedPermissions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = read_connection_request(parse(c.text));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      if (c.error != "x") {
        EXPECT_EQ(r.error().text(), c.error);
      }
    }
  }
}

TEST(PayloadRecords, SessionDescription) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"type":"answer","sdp":"v=0"})", "answer"},
      {R"({"type":"offer","sdp":"v=0"})", "offer"},
      {R"({"type":"Unspecified","sdp":""})", "Unspecified"},
      {R"(["answer","v=0"])", "answer"},
      {R"({"type":{"answer":null},"sdp":"v=0"})", "answer"},
      {R"({"type":"Answer","sdp":"v=0"})", std::nullopt},
      {R"({"type":{"answer":1},"sdp":"v=0"})", std::nullopt},
      {R"({"type":{},"sdp":"v=0"})", std::nullopt},
      {R"({"type":{"answer":null,"offer":null},"sdp":"v=0"})", std::nullopt},
      {R"({"type":"answer"})", std::nullopt},
  };
  for (const auto& [text, type] : cases) {
    SCOPED_TRACE(text);
    auto r = read_session_description(parse(text));
    ASSERT_EQ(r.has_value(), type.has_value());
    if (r) {
      EXPECT_EQ(r->type, *type);
    }
  }
}

TEST(PayloadRecords, IceCandidate) {
  const std::vector<std::pair<std::string, std::optional<std::optional<std::uint16_t>>>> cases = {
      {R"({"candidate":"c"})", std::optional<std::uint16_t>()},
      {R"({"candidate":"c","sdpMLineIndex":0,"sdpMid":null})", std::optional<std::uint16_t>(0)},
      {R"({"candidate":"c","sdpMLineIndex":65535})", std::optional<std::uint16_t>(65535)},
      {R"({"candidate":"c","sdpMLineIndex":-0})", std::optional<std::uint16_t>(0)},
      {R"(["c","0",1,"u"])", std::optional<std::uint16_t>(1)},
      {R"({"candidate":"c","sdpMLineIndex":-1})", std::nullopt},
      {R"({"candidate":"c","sdpMLineIndex":65536})", std::nullopt},
      {R"({"candidate":"c","sdpMLineIndex":1.0})", std::nullopt},
      {R"({"candidate":"c","sdpMLineIndex":1e0})", std::nullopt},
      {R"({"sdpMid":"0"})", std::nullopt},
  };
  for (const auto& [text, index] : cases) {
    SCOPED_TRACE(text);
    auto r = read_ice_candidate(parse(text));
    ASSERT_EQ(r.has_value(), index.has_value());
    if (r) {
      EXPECT_EQ(r->sdp_m_line_index, *index);
    }
  }
}

TEST(PayloadRecords, RegisterDeviceResponseFromText) {
  auto ok =
      read_register_device_response(R"({"deviceId":"d","kavId":"k","deviceToken":"t","x":1}  )");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (RegisterDeviceResponse{"d", "k", "t"}));
  EXPECT_FALSE(read_register_device_response(R"({"deviceId":"d","kavId":"k","deviceToken":null})"));
  EXPECT_FALSE(read_register_device_response(R"({"deviceId":"d","kavId":"k","deviceToken":5})"));
  EXPECT_FALSE(
      read_register_device_response(R"({"deviceId":"d","kavId":"k","deviceToken":"t"} x)"));
  auto wrong = read_register_device_response("[1,2]");
  ASSERT_FALSE(wrong);
  auto kind = read_register_device_response("\"text\"");
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().text(), "invalid type: expected struct RegisterDeviceResponse");
}

}  // namespace
}  // namespace kav::backend
