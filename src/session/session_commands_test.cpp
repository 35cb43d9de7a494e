#include "session/session_commands.h"

#include <gtest/gtest.h>

#include "core/async/runtime.h"
#include "platform/system/fake_elevation_restart.h"
#include "session/fake_session_host.h"
#include "session/host_session.h"
#include "support/async_testing.h"
#include "support/command_shell_testing.h"

namespace kav::session {
namespace {

using platform::Answer;

class SessionCommandsTest : public ::testing::Test {
 protected:
  void start() {
    auto table = std::make_shared<app::CommandTable>();
    add_session_command_rows(*table, ConsentCommandServices{
                                         .session_host = host,
                                         .elevation_restart = &restart,
                                         .exit_after_elevation =
                                             [this](app::WaHost* wa) {
                                               // Counting replaces the real exit, which would take
                                               // the test process down with it.
                                               exits += 1;
                                               saw_wa_host = wa != nullptr;
                                             },
                                     });
    shell.start(table, [this](platform::Builder& builder) {
      builder.manage(runtime)
          .manage(std::make_shared<app::PeerClosedSender>())
          .manage(std::make_shared<app::WaHost>())
          .manage(std::make_shared<app::SessionSecrets>());
    });
  }

  std::shared_ptr<session::FakeSessionHost> host = std::make_shared<session::FakeSessionHost>();
  platform::FakeElevationRestart restart;
  int exits = 0;
  bool saw_wa_host = false;
  std::shared_ptr<app::SharedAgentRuntime> runtime =
      std::make_shared<app::SharedAgentRuntime>(app::AgentRuntime{});
  app::testing::CommandShell shell;
};

TEST_F(SessionCommandsTest, ElevationRestartEndsTheProcessOnlyWhenTheNewInstanceStarted) {
  start();
  restart.fail_with(
      Error("Restarting with administrator rights is not available on this platform"));
  EXPECT_EQ(
      shell.call("request_elevation_restart", "{}"),
      Answer::error("Restarting with administrator rights is not available on this platform"));
  EXPECT_EQ(exits, 0);
  // Without an error the fake restart succeeds, and only then may the exit callback run.
  restart.fail_with(std::nullopt);
  (void)shell.call("request_elevation_restart", "{}");
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(saw_wa_host);  // the toolbox's host is stopped before the exit
  // The refused attempt counts as well: one failed and one successful call make 2.
  EXPECT_EQ(restart.launches.load(), 2);
}

TEST_F(SessionCommandsTest, CallSignalsAndSecretsThroughTheDispatcher) {
  start();
  EXPECT_EQ(shell.call("send_call_signal", R"({"message":"{\"type\":\"call_offer\"}"})"),
            Answer::error("No active session"));
  EXPECT_EQ(shell.call("take_call_signals", "{}"), Answer::json("[]"));
  // The arguments leave out `clipboardApproved`. Only the start of the message is compared, as the
  // rest is the parser's wording.
  const Answer refused = shell.call("respond_to_consent", R"({"sessionId":"s","approved":true})");
  EXPECT_EQ(refused.kind, Answer::Kind::error);
  EXPECT_TRUE(refused.text.starts_with(
      "invalid args `clipboardApproved` for command `respond_to_consent`: "))
      << refused.text;
  auto live = std::make_shared<HostSession>("s-1");
  // The quote inside the signal shows that the text is escaped once more when it becomes a string
  // in the JSON array.
  live->call_signal_queue->push(R"({"type":"call_x","q":"a\"b"})");
  // The session is set under the runtime's lock, which is taken in a coroutine; the test waits for
  // it so that the next command sees the session.
  kav::testing::run_and_wait(kav::runtime().get_executor(), [&]() -> boost::asio::awaitable<void> {
    auto state = co_await runtime->lock();
    state->live_session = live;
  });
  // A session is live now, so the refusal comes from the type: "call" lacks the underscore.
  EXPECT_EQ(shell.call("send_call_signal", R"({"message":"{\"type\":\"call\"}"})"),
            Answer::error("only call_* messages may be sent"));
  EXPECT_EQ(shell.call("take_call_signals", "{}"),
            Answer::json(R"(["{\"type\":\"call_x\",\"q\":\"a\\\"b\"}"])"));
  // Taking the signals empties the queue, so the second call finds none.
  EXPECT_EQ(shell.call("take_call_signals", "{}"), Answer::json("[]"));

  EXPECT_EQ(shell.call("stash_session_secret", R"({"sessionId":"s-1","token":"t0k"})"),
            Answer::null());
  EXPECT_EQ(shell.call("session_secret", R"({"sessionId":"s-1"})"), Answer::json(R"("t0k")"));
  EXPECT_EQ(shell.call("stash_session_secret", R"({"sessionId":"s-1","token":""})"),
            Answer::error("invalid"));
  EXPECT_EQ(shell.call("forget_session_secret", R"({"sessionId":"s-1"})"), Answer::null());
  // A forgotten secret is answered with null and not with an error.
  EXPECT_EQ(shell.call("session_secret", R"({"sessionId":"s-1"})"), Answer::null());
}

}  // namespace
}  // namespace kav::session
