#include "backend/agent_status.h"

#include <gtest/gtest.h>

#include "backend/backend_shell_testing.h"

namespace kav::backend {
namespace {

using platform::Answer;

// One complete array element without a comma after it, so the expected texts can place it directly
// between the brackets of "monitors".
constexpr std::string_view display0 =
    R"j({"index":0,"id":"DISPLAY0","name":"Primary Display","width":1920,"height":1080,"x":0,"y":0,)j"
    R"j("dpiScale":1.0,"isPrimary":true})j";

// The token and the agent's id are filled in although no answer may show them; a leak would break
// the whole-text comparison. The permissions are given by position, and the false in the middle is
// the clipboard, as the expected "requestClipboard":false shows.
app::ConnectionRequestPayload request(std::optional<std::string> reason) {
  return app::ConnectionRequestPayload{.session_id = "s-2",
                                       .session_token = "secret-token",
                                       .agent_id = "agent-7",
                                       .agent_name = "Ada",
                                       .agent_email = "ada@example.org",
                                       .organization_name = "Helpdesk",
                                       .reason = std::move(reason),
                                       .expires_at = "2026-12-21T22:00:00Z",
                                       .requested_permissions = {true, false, true}};
}

// No frame rate or bit rate is set, so the 25 and 1800 expected in the live test can only come
// from the session handle. The clipboard is on here so that a live "off" is noticeable.
app::ActiveSessionInfo stored_session() {
  return app::ActiveSessionInfo{.session_id = "s-1",
                                .agent_name = "Bob",
                                .agent_email = "bob@example.org",
                                .organization_name = "Helpdesk",
                                .clipboard_enabled = true,
                                .file_transfer_enabled = true};
}

using AgentStatusCommands = kav::testing::BackendCommandShell;

TEST_F(AgentStatusCommands, BeforeRegistration) {
  // Only the error is set. Everything else in the expected answer is the state the fixture starts
  // with, including one display and no id.
  with_state([](app::AgentRuntime& s) {
    s.last_error = "Device registration failed (500 Internal Server Error): x";
    return 0;
  });
  EXPECT_EQ(
      call("get_agent_status"),
      Answer::json(
          std::string(R"j({"kavId":null,"connectionState":"connecting","hostname":"PC-1",)j"
                      R"j("osVersion":"Windows Desktop (x64)","isElevated":false,"monitors":[)j") +
          std::string(display0) +
          R"j(],"backendUrl":"https://old.example","lastError":"Device registration )j"
          R"j(failed (500 Internal Server Error): x","activeSession":null,)j"
          R"j("pendingRequest":null,"pendingFiles":[]})j"));
  // A missing token answers null rather than an empty text, so the caller can tell "not
  // registered" from a value.
  EXPECT_EQ(call("get_device_token"), Answer::null());
}

TEST_F(AgentStatusCommands, LiveFiguresOfTheRunningSessionAndTheWaitingRequest) {
  auto live = std::make_shared<app::HostSession>("s-1", nullptr, true);
  live->sent_fps->store(25);
  live->sent_kbps->store(1800);
  live->secure_desktop->store(true);
  live->clipboard_sync->store(false);  // switched off during the session
  // The three entries cover separate cases: a name with quotes that need escaping and a size above
  // 4294967295, a completed transfer without an "error" key, and a failed one that carries it.
  live->pending_files->list.push_back(
      {"t-1", "report \"q4\".pdf", 5000000000ULL, 0, "pending_approval"});
  live->pending_files->list.push_back({"t-2", "b.txt", 10, 10, "completed"});
  live->pending_files->list.push_back(
      {"t-3", "c.bin", 8, 8, "failed", "SHA-256 integrity check failed"});
  with_state([&](app::AgentRuntime& s) {
    s.config.kav_id = "KAV-0001";
    // The quote inside the token shows that the command escapes it instead of just wrapping the
    // text in quotes.
    s.config.device_token = "tok\"en";
    s.connection_state = "pending_consent";
    s.active_session = stored_session();
    s.live_session = live;
    // Without a reason the answer must show the default text.
    s.pending_request = request(std::nullopt);
    return 0;
  });
  // Record and handle meet in this answer: "clipboardEnabled" is false from the handle although
  // the record says true, while "fileTransferEnabled" stays true from the record. The waiting
  // request names another session, s-2, and is reported beside the active one.
  EXPECT_EQ(
      call("get_agent_status"),
      Answer::json(
          std::string(
              R"j({"kavId":"KAV-0001","connectionState":"pending_consent","hostname":"PC-1",)j"
              R"j("osVersion":"Windows Desktop (x64)","isElevated":false,"monitors":[)j") +
          std::string(display0) +
          R"j(],"backendUrl":"https://old.example","lastError":null,)j"
          R"j("activeSession":{"sessionId":"s-1","agentName":"Bob","agentEmail":"bob@example.org",)j"
          R"j("organizationName":"Helpdesk","clipboardEnabled":false,"fileTransferEnabled":true,)j"
          R"j("fps":25,"bitrateKbps":1800,"uacActive":true},)j"
          R"j("pendingRequest":{"sessionId":"s-2","agentName":"Ada","agentEmail":"ada@example.org",)j"
          R"j("organizationName":"Helpdesk","reason":"Technical support assistance",)j"
          R"j("expiresAt":"2026-12-21T22:00:00Z","requestClipboard":false,"requestFileTransfer":true,)j"
          R"j("requestRemoteControl":true},)j"
          R"j("pendingFiles":[{"transferId":"t-1","fileName":"report \"q4\".pdf",)j"
          R"j("fileSizeBytes":5000000000,"receivedBytes":0,"status":"pending_approval"},)j"
          R"j({"transferId":"t-2","fileName":"b.txt","fileSizeBytes":10,"receivedBytes":10,)j"
          R"j("status":"completed"},)j"
          R"j({"transferId":"t-3","fileName":"c.bin","fileSizeBytes":8,"receivedBytes":8,)j"
          R"j("status":"failed","error":"SHA-256 integrity check failed"}]})j"));
  // The answer is itself JSON, so the expected text includes the outer quotes and the backslash.
  EXPECT_EQ(call("get_device_token"), Answer::json(R"j("tok\"en")j"));
}

// The steps share one runtime and build on each other: what an earlier step stored stays until a
// later one replaces it.
TEST_F(AgentStatusCommands, TheSessionRecordDecidesWhatIsShown) {
  auto live = std::make_shared<app::HostSession>("s-1", nullptr, true);
  live->sent_fps->store(25);
  live->pending_files->list.push_back({"t-1", "a", 1, 0, "pending_approval"});
  // Each call asks the command again, so it sees the state set just before; a result kept in a
  // variable stays as it was.
  auto status = [&] { return nlohmann::json::parse(call("get_agent_status").text); };

  // A handle without the record: neither the session nor its files.
  with_state([&](app::AgentRuntime& s) {
    s.live_session = live;
    return 0;
  });
  // The handle holds one pending file and a rate of 25, yet neither may appear while the record is
  // missing.
  auto only_live = status();
  EXPECT_TRUE(only_live["activeSession"].is_null());
  EXPECT_EQ(only_live["pendingFiles"], nlohmann::json::array());

  // The record without a handle: its stored values, no files.
  with_state([&](app::AgentRuntime& s) {
    // Dropping the handle matters: if it stayed, its 25 would overwrite the stored 3 that is
    // expected below.
    s.live_session = nullptr;
    s.active_session = stored_session();
    s.active_session->fps = 3;
    return 0;
  });
  auto only_record = status();
  EXPECT_EQ(only_record["activeSession"]["fps"], 3);
  EXPECT_EQ(only_record["activeSession"]["clipboardEnabled"], true);
  EXPECT_EQ(only_record["pendingFiles"], nlohmann::json::array());

  // A reason given, even an empty one, is shown as given.
  for (const char* reason : {"", "Printer"}) {
    with_state([&](app::AgentRuntime& s) {
      s.pending_request = request(std::string(reason));
      return 0;
    });
    // The empty case is the telling one: a test for emptiness instead of absence would put the
    // default text here.
    EXPECT_EQ(status()["pendingRequest"]["reason"], reason);
  }
}

// The state is passed through as text without mapping, so each constant must come back exactly as
// stored.
TEST_F(AgentStatusCommands, EachConnectionState) {
  for (auto state : {app::connection_state::connecting, app::connection_state::offline,
                     app::connection_state::online, app::connection_state::pending_consent,
                     app::connection_state::in_session}) {
    with_state([&](app::AgentRuntime& s) {
      s.connection_state = std::string(state);
      return 0;
    });
    EXPECT_EQ(nlohmann::json::parse(call("get_agent_status").text)["connectionState"], state);
  }
}

// 1.1F widened to double is about 1.10000002, so finding 1.1 shows that the number is written at
// float precision. JSON has no NaN, and null takes its place.
TEST(AgentStatusForm, DisplayScaleInItsShortestForm) {
  AgentStatus status;
  status.monitors.resize(2);
  status.monitors[0].dpi_scale = 1.1F;
  status.monitors[1].index = 1;
  // A negative position is valid for a display left of the primary one, so the sign must survive.
  status.monitors[1].x = -1280;
  status.monitors[1].dpi_scale = NAN;
  const auto text = agent_status_json(status);
  EXPECT_NE(text.find(R"j("dpiScale":1.1,)j"), std::string::npos) << text;
  // The search starts at the x of -1280, which only the second display has, so the null it finds
  // belongs to that display.
  EXPECT_NE(text.find(R"j("x":-1280,"y":0,"dpiScale":null,)j"), std::string::npos) << text;
}

}  // namespace
}  // namespace kav::backend
