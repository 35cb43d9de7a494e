#include "session/consent_commands.h"

#include <gtest/gtest.h>

#include "core/async/runtime.h"
#include "session/call_signals.h"
#include "session/fake_session_host.h"
#include "session/host_session.h"
#include "session/session_secrets.h"
#include "support/async_testing.h"
#include "support/session_testing.h"

namespace kav::session {
namespace {

app::ConnectionRequestPayload request(std::string id) {
  app::ConnectionRequestPayload r;
  r.session_id = std::move(id);
  r.session_token = "secret";
  r.agent_name = "Ada";
  r.requested_permissions = {true, true, true};
  return r;
}

// Starts each test with request "s-1" waiting and signaling connected, so a test changes only what
// its case needs.
class ConsentTest : public ::testing::Test {
 protected:
  ConsentTest() {
    auto [tx, rx] = make_queue<std::string>();
    signaling_rx = std::move(rx);
    app::AgentRuntime initial;
    initial.signaling_tx = tx;
    initial.connection_state = "pending_consent";
    initial.pending_request = request("s-1");
    shared = std::make_shared<app::SharedAgentRuntime>(std::move(initial));
  }
  template <class F>
  auto run(F f) {
    // Blocks until the coroutine has ended, so the lambdas passed in may capture locals and
    // parameters by reference.
    return kav::testing::run_and_wait(runtime.get_executor(), std::move(f));
  }
  Status respond(std::string id, bool approved, bool clipboard, bool files) {
    return run([&]() { return respond_to_consent(*shared, id, approved, clipboard, files); });
  }
  template <class F>
  void with_state(F f) {
    // f runs while the AgentRuntime lock is held, so it must not call respond() or run a command:
    // those wait for the same lock.
    run([&]() -> boost::asio::awaitable<void> {
      auto state = co_await shared->lock();
      f(*state);
    });
  }

  Runtime runtime{1};
  // Kept for the whole test: once the receiver is gone the queue counts as closed and sends fail.
  Receiver<std::string> signaling_rx;
  std::shared_ptr<app::SharedAgentRuntime> shared;
};

TEST_F(ConsentTest, ApprovalSendsTheAnswerAndKeepsTheRequestWithItsSwitches) {
  // The wrong id is refused without using up the waiting request, as the next call's success
  // shows; the third call then finds nothing to answer.
  EXPECT_EQ(respond("s-2", true, true, true).error().text(), "Session ID mismatch");
  ASSERT_TRUE(respond("s-1", true, false, true));
  EXPECT_EQ(respond("s-1", true, false, true).error().text(), "No pending consent request");
  const auto events = testing::drain_events(signaling_rx);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].name, "session:consent_response");
  EXPECT_EQ(
      events[0].payload.dump(),
      R"({"clipboardApproved":false,"decision":"APPROVED","fileTransferApproved":true,"sessionId":"s-1"})");
  with_state([](app::AgentRuntime& s) {
    EXPECT_EQ(s.connection_state, "in_session");
    // A failed ASSERT leaves only this lambda, which is enough to keep the lines below from
    // reading an empty optional.
    ASSERT_TRUE(s.approved_request);
    EXPECT_EQ(s.approved_request->request.session_id, "s-1");
    EXPECT_FALSE(s.approved_request->clipboard_approved);
    EXPECT_TRUE(s.approved_request->file_transfer_approved);
  });
}

TEST_F(ConsentTest, DenialSendsBothFlagsFalseAndKeepsARunningSessionShown) {
  // Both switches are passed as true on purpose: the payload below must still carry false for
  // each, since a denial grants nothing.
  ASSERT_TRUE(respond("s-1", false, true, true));
  auto events = testing::drain_events(signaling_rx);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(
      events[0].payload.dump(),
      R"({"clipboardApproved":false,"decision":"DENIED","fileTransferApproved":false,"sessionId":"s-1"})");
  with_state([](app::AgentRuntime& s) { EXPECT_EQ(s.connection_state, "online"); });

  // A second request while a session runs: denying it leaves the state "in_session".
  with_state([](app::AgentRuntime& s) {
    // active_session alone, with no live_session, is what turns the result from "online" into
    // "in_session".
    s.active_session = app::ActiveSessionInfo{.session_id = "s-1"};
    s.pending_request = request("s-3");
    s.connection_state = "pending_consent";
  });
  ASSERT_TRUE(respond("s-3", false, false, false));
  with_state([](app::AgentRuntime& s) { EXPECT_EQ(s.connection_state, "in_session"); });
}

TEST_F(ConsentTest, WithoutSignalingTheRequestIsDiscardedAndTheStateStays) {
  with_state([](app::AgentRuntime& s) { s.signaling_tx.reset(); });
  // The request is gone even though no answer went out, so repeating the call could not deliver
  // it.
  EXPECT_EQ(respond("s-1", true, true, true).error().text(), "Not connected to signaling server");
  with_state([](app::AgentRuntime& s) {
    EXPECT_FALSE(s.pending_request);
    EXPECT_EQ(s.connection_state, "pending_consent");
  });
  // A closed queue: the send error, the request discarded.
  with_state([](app::AgentRuntime& s) {
    // rx is a local that dies with this lambda, which closes the queue while signaling_tx still
    // holds its sender. The request is put back because the call above used it up.
    auto [tx, rx] = make_queue<std::string>();
    s.signaling_tx = tx;
    s.pending_request = request("s-1");
  });
  EXPECT_EQ(respond("s-1", true, true, true).error().text(),
            "Signaling outbound channel closed: channel closed");
}

TEST_F(ConsentTest, DisconnectEndsTheSessionAndSetsTheStateBySignaling) {
  session::FakeSessionHost host;
  with_state([](app::AgentRuntime& s) {
    s.active_session = app::ActiveSessionInfo{.session_id = "s-1"};
    s.live_session = std::make_shared<HostSession>("s-1");
  });
  run([&]() { return disconnect_session(*shared, host); });
  EXPECT_EQ(host.closed_sessions(), std::vector<std::string>{"s-1"});
  auto events = testing::drain_events(signaling_rx);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].name, "session:terminate");
  EXPECT_EQ(events[0].payload.dump(), R"({"reason":"Customer ended session","sessionId":"s-1"})");
  with_state([](app::AgentRuntime& s) {
    EXPECT_EQ(s.connection_state, "online");
    EXPECT_FALSE(s.live_session);
    EXPECT_FALSE(s.active_session);
    s.signaling_tx.reset();
    s.live_session = std::make_shared<HostSession>("s-2");
  });
  // Signaling down: nothing sent, the session still closed, "offline".
  run([&]() { return disconnect_session(*shared, host); });
  EXPECT_EQ(host.closed_sessions().size(), 2U);
  with_state([](app::AgentRuntime& s) { EXPECT_EQ(s.connection_state, "offline"); });
}

TEST(CallSignals, RecognisesOnlyObjectsWhoseTypeStartsWithCall) {
  struct Case {
    const char* text;
    bool is_call;
  };
  const Case cases[] = {
      {R"({"type":"call_offer","sdp":"x"})", true},
      {R"({"a":1,"type":"call_"})", true},
      {R"({"type":"call"})", false},
      {R"({"type":"CALL_OFFER"})", false},
      {R"({"kind":"call_offer"})", false},
      {R"({"type":5})", false},
      {R"(["call_offer"])", false},
      {R"("call_offer")", false},
      {"call_offer", false},
  };
  for (const Case& c : cases) EXPECT_EQ(stream::is_call_signal(c.text), c.is_call) << c.text;
  EXPECT_EQ(call_signal_kind(
                R"({"type":"call_offer","sdp":"v=0 and a long enough text to pass 60 bytes"})"),
            "call_offer");
  EXPECT_EQ(call_signal_kind(R"({"type":"call_x"})"), "call_x");
  EXPECT_EQ(call_signal_kind(R"({"a":1})"), "?");
}

TEST(SessionSecrets, LimitsInBytesAndOneTokenPerId) {
  app::SessionSecrets secrets;
  // An id may have up to 64 bytes and a token 1 to 512; the calls below sit on either side of
  // these limits.
  EXPECT_TRUE(stash_session_secret(secrets, std::string(64, 'i'), "t"));
  EXPECT_EQ(stash_session_secret(secrets, std::string(65, 'i'), "t").error().text(), "invalid");
  EXPECT_EQ(stash_session_secret(secrets, "s", "").error().text(), "invalid");
  EXPECT_TRUE(stash_session_secret(secrets, "s", std::string(512, 't')));
  EXPECT_EQ(stash_session_secret(secrets, "s", std::string(513, 't')).error().text(), "invalid");
  // Two-byte characters count twice: 257 of them are 514 bytes.
  std::string wide;
  for (int i = 0; i < 257; ++i) wide += "\xC3\xA9";
  EXPECT_FALSE(stash_session_secret(secrets, "s", wide));
  EXPECT_TRUE(stash_session_secret(secrets, "", "empty id"));
  // Replaces the 512-byte token stored for "s" above, so the lookup gives the later one.
  EXPECT_TRUE(stash_session_secret(secrets, "s", "second"));
  EXPECT_EQ(session_secret(secrets, "s"), "second");
  EXPECT_EQ(session_secret(secrets, "S"), std::nullopt);
  EXPECT_EQ(session_secret(secrets, ""), "empty id");
  forget_session_secret(secrets, "s");
  forget_session_secret(secrets, "never");
  EXPECT_EQ(session_secret(secrets, "s"), std::nullopt);
}

}  // namespace
}  // namespace kav::session
