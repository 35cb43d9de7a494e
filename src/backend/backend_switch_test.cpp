#include "backend/backend_switch.h"

#include <gtest/gtest.h>

#include "backend/agent_loop.h"
#include "backend/backend_shell_testing.h"
#include "core/async/spawn.h"
#include "core/async/task_handle.h"
#include "support/dev_backend_testing.h"

namespace kav::backend {
namespace {

using namespace std::chrono_literals;
using platform::Answer;

class BackendSwitchCommand : public kav::testing::BackendCommandShell {
 protected:
  // A connected agent with a running session, a waiting and an approved request.
  void connect_with_session() {
    auto [tx, rx] = make_queue<std::string>();
    outgoing_ = std::move(rx);
    other_sender_ = tx;  // the signaling client's own sender
    with_state([&](app::AgentRuntime& s) {
      s.config.kav_id = "KAV-0001";
      s.config.device_id = "device-1";
      s.config.device_token = "tok";
      s.connection_state = "in_session";
      s.last_error = "old";
      s.signaling_tx = tx;
      s.active_session.emplace().session_id = "s-1";
      s.live_session = std::make_shared<app::HostSession>("s-1");
      s.pending_request.emplace().session_id = "s-2";
      s.approved_request.emplace().request.session_id = "s-3";
      return 0;
    });
  }

  Receiver<std::string> outgoing_;
  std::optional<app::SignalingSender> other_sender_;
};

TEST_F(BackendSwitchCommand, WhileConnectedForgetsTheIdentityEndsTheSessionAndWakesTheLoop) {
  connect_with_session();
  EXPECT_EQ(call("reconnect_backend", R"({"backendUrl":"  https://new.example/  "})"),
            Answer::null());

  with_state([](app::AgentRuntime& s) {
    EXPECT_EQ(s.config.backend_url, "https://new.example");
    EXPECT_FALSE(s.config.kav_id);
    EXPECT_FALSE(s.config.device_id);
    EXPECT_FALSE(s.config.device_token);
    EXPECT_EQ(s.config.organization_slug, "acme");
    EXPECT_EQ(s.config.hardware_fingerprint, "fp-1");
    EXPECT_EQ(s.connection_state, "connecting");
    EXPECT_FALSE(s.last_error);
    EXPECT_FALSE(s.signaling_tx);
    EXPECT_FALSE(s.active_session);
    EXPECT_FALSE(s.live_session);
    // Untouched: answering the waiting request now fails for want of a connection.
    EXPECT_EQ(s.pending_request->session_id, "s-2");
    EXPECT_EQ(s.approved_request->request.session_id, "s-3");
    return 0;
  });
  EXPECT_EQ(host_->closed_sessions(), std::vector<std::string>{"s-1"});
  const auto files = saved();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(app::agent_config_text(files[0]),
            "{\n  \"backend_url\": \"https://new.example\",\n  \"organization_slug\": \"acme\",\n"
            "  \"hardware_fingerprint\": \"fp-1\",\n  \"kav_id\": null,\n  \"device_id\": null,\n"
            "  \"device_token\": null\n}");
  EXPECT_TRUE(take_reconnect());
  EXPECT_FALSE(take_reconnect());  // one wake-up
  // No session:terminate went out, and the connection's queue is still open.
  EXPECT_FALSE(outgoing_.try_recv());
  EXPECT_FALSE(outgoing_.senders_gone());

  auto status = nlohmann::json::parse(call("get_agent_status").text);
  EXPECT_EQ(status["connectionState"], "connecting");
  EXPECT_TRUE(status["kavId"].is_null());
  EXPECT_EQ(call("get_device_token"), Answer::null());
}

TEST_F(BackendSwitchCommand, UrlForms) {
  struct Case {
    const char* given;
    const char* stored;
  };
  const Case cases[] = {
      {"", "https://builtin.example"},
      {" \t ", "https://builtin.example"},
      {"https://old.example", "https://old.example"},  // the same backend again still resets
      {"localhost:8080/", "http://localhost:8080"},
      {"https://b.example/prefix/", "https://b.example/prefix"},
  };
  for (const Case& c : cases) {
    with_state([](app::AgentRuntime& s) {
      s.config.kav_id = "K";
      return 0;
    });
    EXPECT_EQ(call("reconnect_backend", nlohmann::json{{"backendUrl", c.given}}.dump()),
              Answer::null());
    with_state([&](app::AgentRuntime& s) {
      EXPECT_EQ(s.config.backend_url, c.stored) << c.given;
      EXPECT_FALSE(s.config.kav_id);
      return 0;
    });
    EXPECT_TRUE(take_reconnect());
  }
}

TEST_F(BackendSwitchCommand, ArgumentErrorsChangeNothing) {
  connect_with_session();
  EXPECT_EQ(call("reconnect_backend", "{}"),
            Answer::error("invalid args `backendUrl` for command `reconnect_backend`: command "
                          "reconnect_backend missing required key backendUrl"));
  EXPECT_EQ(call("reconnect_backend", R"({"backendUrl":5})"),
            Answer::error("invalid args `backendUrl` for command `reconnect_backend`: expected a "
                          "string, got integer `5`"));
  with_state([](app::AgentRuntime& s) {
    EXPECT_EQ(s.config.backend_url, "https://old.example");
    EXPECT_EQ(s.config.kav_id, "KAV-0001");
    EXPECT_EQ(s.connection_state, "in_session");
    EXPECT_TRUE(s.live_session);
    return 0;
  });
  EXPECT_TRUE(saved().empty());
  EXPECT_FALSE(take_reconnect());
}

TEST_F(BackendSwitchCommand, FailedSaveAnswersItsErrorAndLeavesTheLoopAsleep) {
  connect_with_session();
  save_error_ = "Permission denied (os error 13)";
  EXPECT_EQ(call("reconnect_backend", R"({"backendUrl":"https://new.example"})"),
            Answer::error("Permission denied (os error 13)"));
  with_state([](app::AgentRuntime& s) {
    EXPECT_EQ(s.config.backend_url, "https://new.example");  // stays in memory
    EXPECT_EQ(s.connection_state, "connecting");
    EXPECT_FALSE(s.signaling_tx);
    EXPECT_FALSE(s.live_session);
    return 0;
  });
  EXPECT_EQ(host_->closed_sessions(), std::vector<std::string>{"s-1"});
  EXPECT_FALSE(take_reconnect());
  EXPECT_FALSE(outgoing_.senders_gone());  // the old connection stays up
}

// The switch against the real agent main loop and two local backends.
class BackendSwitchLoop : public kav::testing::BackendCommandShell {
 protected:
  void SetUp() override {
    BackendCommandShell::SetUp();
    with_state([&](app::AgentRuntime& s) {
      s.config.backend_url = first_.http_url();
      return 0;
    });
    loop_services_.session_host = host_;
    loop_services_.registration.is_elevated = [] { return false; };
    loop_services_.registration.host_name = [] { return std::string("PC-1"); };
    loop_services_.registration.save_config = [](const app::PersistedAgentConfig&) {
      return Status{};
    };
    loop_services_.registration.timeout = 1500ms;
    loop_services_.is_elevated = [] { return false; };
    loop_services_.durations.heartbeat_interval = 50ms;
    loop_services_.durations.reconnect_pause = 50ms;
    // Long: only the reconnect signal may cut it short in these tests.
    loop_services_.durations.registration_retry_pause = 60s;
  }
  void TearDown() override {
    if (!loop_.finished()) {
      loop_.cancel();
      (void)kav::testing::run_and_wait(executor_.get_executor(), [&]() { return loop_.join(); });
      // A cancelled loop leaves its last sender in the state; drop it while the runtime
      // still runs, and let the connection close before the backends and the runtime go.
      with_state([](app::AgentRuntime& s) {
        s.signaling_tx.reset();
        return 0;
      });
      first_.wait_for_none_connected();
      second_.wait_for_none_connected();
    }
    BackendCommandShell::TearDown();
  }
  void start() {
    app::AgentTaskStart task{shared_.runtime, shared_.peer_closed_tx->sender,
                             std::move(shared_.peer_closed_rx), shared_.reconnect};
    loop_ = spawn_task(executor_.get_executor(), run_agent_loop(std::move(task), loop_services_));
  }
  std::string state_now() {
    return with_state([](app::AgentRuntime& s) { return s.connection_state; });
  }
  void wait_state(const std::string& wanted) {
    for (int i = 0; i < 2000 && state_now() != wanted; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(state_now(), wanted);
  }

  kav::testing::DevBackend first_;
  kav::testing::DevBackend second_;
  AgentLoopServices loop_services_;
  TaskHandle<void> loop_;
};

TEST_F(BackendSwitchLoop, WhileConnectedTheLoopRegistersWithTheNewBackend) {
  start();
  first_.wait_for("received", 1, "device:auth");
  wait_state("online");
  EXPECT_EQ(
      call("reconnect_backend", nlohmann::json{{"backendUrl", second_.http_url() + "/"}}.dump()),
      Answer::null());
  second_.wait_for("received", 1, "device:auth");
  wait_state("online");
  const auto status = nlohmann::json::parse(call("get_agent_status").text);
  EXPECT_EQ(status["kavId"], "KAV-0001");  // issued by the second backend
  EXPECT_EQ(status["backendUrl"], second_.http_url());
  EXPECT_EQ(first_.state()["registrations"].size(), 1u);
  EXPECT_EQ(second_.state()["registrations"].size(), 1u);
}

TEST_F(BackendSwitchLoop, TwiceWhileRegisteringGivesOneReconnect) {
  second_.command({{"cmd", "register"}, {"hang", true}});
  with_state([&](app::AgentRuntime& s) {
    s.config.backend_url = second_.http_url();
    return 0;
  });
  start();
  second_.wait_for("registrations", 1);  // the loop now waits for an answer that never comes
  EXPECT_EQ(call("reconnect_backend", nlohmann::json{{"backendUrl", first_.http_url()}}.dump()),
            Answer::null());
  EXPECT_EQ(call("reconnect_backend", nlohmann::json{{"backendUrl", first_.http_url()}}.dump()),
            Answer::null());
  // The registration times out; the stored wake-up ends the long pause at once and the next
  // registration goes to the new backend.
  first_.wait_for("received", 1, "device:auth");
  wait_state("online");
  // A second stored wake-up would end this connection at the loop's next pass: several
  // heartbeats on the first connection show that it did not.
  first_.wait_for("received", 3, "device:heartbeat");
  const auto state = first_.state();
  EXPECT_EQ(state["connects"], 1);
  EXPECT_EQ(state["registrations"].size(), 1u);
  EXPECT_EQ(second_.state()["registrations"].size(), 1u);
}

}  // namespace
}  // namespace kav::backend
