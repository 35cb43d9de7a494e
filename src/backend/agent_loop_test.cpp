#include "backend/agent_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "core/async/async_signal.h"
#include "core/async/runtime.h"
#include "core/async/spawn.h"
#include "core/async/task_handle.h"
#include "session/fake_session_host.h"
#include "support/async_testing.h"
#include "support/dev_backend_testing.h"
#include "support/log_capture.h"

namespace kav::backend {
namespace {

using namespace std::chrono_literals;

// The fixture below shortens three of these, so the other tests would not notice a change to those
// defaults.
TEST(AgentLoopSettings, ProductDurations) {
  const Durations d;
  EXPECT_EQ(d.signaling_connect_timeout, 15s);
  EXPECT_EQ(d.signaling_idle_timeout, 70s);
  EXPECT_EQ(d.heartbeat_interval, 20s);
  EXPECT_EQ(d.registration_retry_pause, 5s);
  EXPECT_EQ(d.reconnect_pause, 3s);
  EXPECT_EQ(d.registration_timeout, 15s);
}

TEST(AgentLoopPayloads, DeviceAuthIsSortedAndSignedOverTheToken) {
  const auto auth = device_auth_payload("", false, {});
  // The compared prefix stops where the nonce's value begins; the signature fields after it are
  // not checked here.
  EXPECT_TRUE(json::dump_tree(auth).starts_with(
      R"({"deviceToken":"","isElevated":false,"monitors":[],"sig":{"app":"voda","nonce":")"));
  EXPECT_EQ(json::dump_tree(device_heartbeat_payload(true, {})),
            R"({"isElevated":true,"monitors":[]})");
}

class AgentLoop : public ::testing::Test {
 protected:
  AgentLoop() {
    app::PersistedAgentConfig config;
    config.backend_url = backend_.http_url();
    config.organization_slug = "acme";
    config.hardware_fingerprint = "fp";
    shared_ = app::make_shared_state(config, {platform::MonitorInfo{}});
    services_.session_host = host_;
    // Registration reports false and the loop true, so isElevated in a payload tells which
    // function supplied it.
    services_.registration.is_elevated = [] { return false; };
    services_.registration.host_name = [] { return std::string("PC"); };
    // Reports success without writing a file; the token a test reads back comes from the shared
    // state.
    services_.registration.save_config = [](const app::PersistedAgentConfig&) { return Status{}; };
    services_.is_elevated = [] { return true; };
    services_.durations.heartbeat_interval = 100ms;
    services_.durations.registration_retry_pause = 50ms;
    services_.durations.reconnect_pause = 50ms;
  }

  // Call it once per test: the peer-closed receiver is moved into the loop. The services are
  // copied, so later changes to services_ do not reach the running loop.
  void start() {
    app::AgentTaskStart task{shared_.runtime, shared_.peer_closed_tx->sender,
                             std::move(shared_.peer_closed_rx), shared_.reconnect};
    loop_ = spawn_task(runtime_.get_executor(), run_agent_loop(std::move(task), services_));
  }

  // The loop never ends by itself: cancel it and let its connection go before the runtime
  // and the backend do.
  void TearDown() override {
    loop_.cancel();
    auto ended =
        kav::testing::run_and_wait(runtime_.get_executor(), [&]() { return loop_.join(); });
    EXPECT_EQ(ended.error().text(), "task was cancelled");
    // A cancelled loop leaves its last sender in the state; drop it while the runtime
    // still runs, so the writer waiting on that queue ends before its executor does.
    kav::testing::run_and_wait(runtime_.get_executor(), [&]() -> boost::asio::awaitable<void> {
      auto state = co_await shared_.runtime->lock();
      state->signaling_tx.reset();
    });
    // The loop's unwind guard cancels the signaling task without waiting for it, so the end of the
    // connection is awaited here.
    backend_.wait_for_none_connected();
  }

  // Runs f on the runtime with the state locked and blocks the test thread until it is done. The
  // result is returned by value, so it stays usable after the lock is released. Do not call
  // with_state from inside f: it would wait for the lock f is running under.
  template <class F>
  auto with_state(F f) {
    return kav::testing::run_and_wait(
        runtime_.get_executor(),
        [&]() -> boost::asio::awaitable<decltype(f(std::declval<app::AgentRuntime&>()))> {
          auto state = co_await shared_.runtime->lock();
          co_return f(*state);
        });
  }
  // Waits (bounded, so that a fault fails instead of hanging) until the state matches.
  void wait_state(const std::string& connection, const std::optional<std::string>& error = {}) {
    // 1000 tries with 10 ms between them give about ten seconds, plus the time spent on the lock.
    for (int i = 0; i < 1000; ++i) {
      // Both fields are read under one lock, so they belong to the same moment.
      auto [now, last] = with_state([](app::AgentRuntime& s) {
        return std::pair(s.connection_state, s.last_error.value_or(""));
      });
      // An absent last_error reads as "". Passing "" therefore demands that no error is set, while
      // leaving the argument out ignores the error.
      if (now == connection && (!error || last == *error)) return;
      std::this_thread::sleep_for(10ms);
    }
    // FAIL leaves just this function; the calling test goes on with its next line.
    FAIL() << "state never became " << connection;
  }

  kav::testing::DevBackend backend_;
  kav::testing::LogCapture log_{"kav_voda_agent"};
  std::shared_ptr<session::FakeSessionHost> host_ = std::make_shared<session::FakeSessionHost>();
  AgentLoopServices services_;
  app::SharedState shared_;
  Runtime runtime_{2};  // last: its tasks end before everything they use
  TaskHandle<void> loop_;
};

TEST_F(AgentLoop, RegistersAuthenticatesAndSendsHeartbeats) {
  start();
  backend_.wait_for("received", 1, "device:auth");
  wait_state("online");
  const auto auths = backend_.state()["auths"];
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_TRUE(auths[0]["ok"].get<bool>()) << auths[0];  // Node checked the signature
  const auto auth = backend_.received("device:auth")[0]["payload"];
  EXPECT_TRUE(auth["deviceToken"].get<std::string>().starts_with("dev-token-1-"));
  EXPECT_EQ(auth["isElevated"], true);
  // Ticks that fall due before the first acknowledgement send nothing, because the state holds no
  // sender yet.
  backend_.wait_for("received", 3, "device:heartbeat");
  EXPECT_EQ(backend_.received("device:heartbeat")[0]["payload"],
            nlohmann::json::parse(
                json::dump_tree(device_heartbeat_payload(true, {platform::MonitorInfo{}}))));
  EXPECT_TRUE(with_state([](app::AgentRuntime& s) { return s.signaling_tx.has_value(); }));
}

// The loop moves next_tick on by one interval per handled tick, not from the current time. With
// ticks due at 600, 800 and 1000 ms and the loop held until 1100, all three are already due on
// release and go out one after another.
TEST_F(AgentLoop, HeartbeatsStayOnTheirGridAfterABusyHandler) {
  services_.durations.heartbeat_interval = 200ms;
  AsyncSignal release;
  std::atomic<bool> busy{false};
  services_.handle_event = [&](std::shared_ptr<app::SharedAgentRuntime>, Sender<std::string>,
                               SignalingEvent) -> boost::asio::awaitable<void> {
    busy = true;
    co_await release.wait();  // holds the loop: nothing else is looked at meanwhile
  };
  start();
  backend_.wait_for("received", 2, "device:heartbeat");
  backend_.command({{"cmd", "emit"}, {"event", "anything"}, {"payload", nullptr}});
  while (!busy) std::this_thread::sleep_for(5ms);
  // Counted once the handler has the loop, which can send no further heartbeat until the release.
  const auto before = backend_.received("device:heartbeat").size();
  std::this_thread::sleep_for(700ms);  // three ticks fall due meanwhile
  EXPECT_EQ(backend_.received("device:heartbeat").size(), before);
  release.notify();
  backend_.wait_for("received", static_cast<int>(before) + 3, "device:heartbeat");
  // The missed ticks come back to back, not one interval apart.
  const auto beats = backend_.received("device:heartbeat");
  const auto first_late = beats[before]["at"].get<std::int64_t>();
  const auto third_late = beats[before + 2]["at"].get<std::int64_t>();
  // Beats one interval apart would put 400 ms between the first and the third; 150 is below even a
  // single interval.
  EXPECT_LT(third_late - first_late, 150);
}

// The loop waits on all its sources at once; an event that arrives in the same moment as a
// heartbeat tick is still handled.
TEST_F(AgentLoop, NoEventIsLostToATickThatFallsDueWithIt) {
  // A tick every millisecond often completes the wait together with an event. The wait reports one
  // winner, and the loop's held_event slot is what keeps the event when the tick wins.
  services_.durations.heartbeat_interval = 1ms;
  std::atomic<int> handled{0};
  services_.handle_event = [&](std::shared_ptr<app::SharedAgentRuntime>, Sender<std::string>,
                               SignalingEvent) -> boost::asio::awaitable<void> {
    ++handled;
    co_return;
  };
  start();
  backend_.wait_for("received", 1, "device:auth");
  constexpr int events = 2000;
  for (int i = 0; i < events; ++i) {
    backend_.command({{"cmd", "emit"}, {"event", "anything"}, {"payload", i}});
  }
  for (int i = 0; i < 1000 && handled < events; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(handled.load(), events);
}

// A backend that floods connect acknowledgements gets one device:auth and one warning; the
// connection stays up.
TEST_F(AgentLoop, OneAuthenticationPerConnectionWhateverTheBackendRepeats) {
  services_.durations.heartbeat_interval = std::chrono::hours(1);  // only the first, idle tick
  with_state([&](app::AgentRuntime& s) {
    s.config.backend_url = backend_.http_url() + "/raw";
    return 0;
  });
  kav::testing::LogCapture signaling_log("kav_voda_agent::signaling_client");
  EXPECT_EQ(with_state([](app::AgentRuntime& s) { return s.connection_state; }), "connecting");
  start();
  backend_.wait_for("raw_connects", 1);
  backend_.command({{"cmd", "raw_send"}, {"text", "0{\"sid\":\"x\"}"}});
  backend_.command({{"cmd", "raw_send"}, {"text", "40{\"sid\":\"y\"}"}});
  backend_.wait_for("raw_received", 2);
  wait_state("online");
  backend_.command({{"cmd", "raw_flood"}, {"text", "40{\"sid\":\"y\"}"}, {"count", 50000}});
  // A ping after the flood: its answer comes once every acknowledgement before it was read.
  backend_.command({{"cmd", "raw_send"}, {"text", "2"}});
  backend_.wait_for("raw_received", 3);
  const auto state = backend_.state();
  const auto& texts = state["raw"]["received"];
  ASSERT_EQ(texts.size(), 3u) << texts;
  EXPECT_EQ(texts[0]["text"], "40");
  EXPECT_EQ(texts[2]["text"], "3");
  const std::string token = with_state([](app::AgentRuntime& s) { return *s.config.device_token; });
  // Keys in ascending byte order at every depth, on the wire.
  const std::string text = texts[1]["text"];
  EXPECT_TRUE(text.starts_with(R"(42["device:auth",{"deviceToken":")" + token +
                               R"(","isElevated":true,"monitors":[{"dpiScale":1.0,"height":1,)"))
      << text;
  EXPECT_NE(text.find(R"("sig":{"app":"voda","nonce":")"), std::string::npos) << text;
  const auto lines = signaling_log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[1].starts_with("info Signaling connected after ")) << lines[1];
  EXPECT_EQ(lines[2],
            "warning Ignoring repeated Socket.IO connect acknowledgements on this connection");
  EXPECT_EQ(backend_.state()["raw"]["open"], 1);
}

TEST_F(AgentLoop, ReconnectsAfterTheConnectionIsLost) {
  start();
  backend_.wait_for("received", 1, "device:auth");
  backend_.command({{"cmd", "drop"}});
  backend_.wait_for("registrations", 2);  // registers again on every cycle
  backend_.wait_for("received", 2, "device:auth");
  wait_state("online");
  const auto lines = log_.lines();
  // A dropped connection ends the signaling task with success, so the loop logs "closed" and not
  // "failed".
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "warning Signaling connection closed, reconnecting"),
      lines.end());
}

TEST_F(AgentLoop, FailedRegistrationsAreRetriedAndShown) {
  // The failure stays in force for repeated attempts, until the plain register command below
  // restores normal answers.
  backend_.command({{"cmd", "register"}, {"status", 503}, {"body", "down"}});
  start();
  backend_.wait_for("registrations", 3);
  wait_state("offline", "Device registration failed (503 Service Unavailable): down");
  backend_.command({{"cmd", "register"}});
  // The empty string checks that the acknowledgement also cleared the registration error.
  wait_state("online", "");
  const auto lines = log_.lines();
  EXPECT_NE(
      std::find(
          lines.begin(), lines.end(),
          "warning Registration error: Device registration failed (503 Service Unavailable): down"),
      lines.end());
}

TEST_F(AgentLoop, ReconnectSignalStartsANewCycleWithoutAWarning) {
  start();
  backend_.wait_for("received", 1, "device:auth");
  shared_.reconnect->notify();
  backend_.wait_for("registrations", 2);
  backend_.wait_for("received", 2, "device:auth");
  // On the signal the loop cancels the signaling task itself and leaves the phase without logging.
  // The prefix covers both the "closed" and the "failed" warning.
  for (const auto& l : log_.lines()) EXPECT_FALSE(l.starts_with("warning Signaling")) << l;
}

TEST_F(AgentLoop, ReconnectSignalIsObeyedWhileEventsKeepArriving) {
  services_.durations.heartbeat_interval = std::chrono::hours(1);  // only the first, idle tick
  with_state([&](app::AgentRuntime& s) {
    s.config.backend_url = backend_.http_url() + "/raw";
    return 0;
  });
  AsyncSignal release;
  std::atomic<int> handled{0};
  services_.handle_event = [&](std::shared_ptr<app::SharedAgentRuntime>, Sender<std::string>,
                               SignalingEvent) -> boost::asio::awaitable<void> {
    // The post-increment gives 0 for the first event alone, so later events are counted and return
    // at once. While the first one waits, the signaling task keeps reading and the queue fills.
    if (handled++ == 0) co_await release.wait();  // the first event holds the loop
  };
  start();
  backend_.wait_for("raw_connects", 1);
  backend_.command({{"cmd", "raw_send"}, {"text", "0{}"}});
  backend_.command({{"cmd", "raw_send"}, {"text", "40{}"}});
  backend_.wait_for("raw_received", 2);  // "40" and device:auth
  constexpr int flood = 40;
  for (int i = 0; i < flood; ++i) {
    backend_.command({{"cmd", "raw_send"}, {"text", fmt::format(R"(42["flood",{}])", i)}});
  }
  // An Engine.IO ping. Frames are read in order, so its answer shows that the flood before it has
  // been read.
  backend_.command({{"cmd", "raw_send"}, {"text", "2"}});
  backend_.wait_for("raw_received", 3);  // the pong: every event sent before it is queued
  // Raised before the release, so the signal is already pending on the loop's next pass. A pass
  // starting at source 5, 0 or 1 meets the event first, one starting at 2, 3 or 4 the signal: an
  // even chance.
  shared_.reconnect->notify();
  release.notify();
  backend_.wait_for("registrations", 2);
  // Every pass finds both an event and the signal ready and starts at a random source: the
  // whole queue going first has a chance of 2^-39. Events left at the teardown are dropped.
  EXPECT_LT(handled.load(), flood);
  for (const auto& l : log_.lines()) EXPECT_FALSE(l.starts_with("warning Signaling")) << l;
}

TEST_F(AgentLoop, PeerClosedEndsOnlyTheRunningSession) {
  start();
  backend_.wait_for("received", 1, "device:auth");
  wait_state("online");
  // The session is planted by hand, and "in_session" makes the later return to "online" visible.
  with_state([](app::AgentRuntime& s) {
    s.active_session.emplace();
    s.active_session->session_id = "s1";
    s.live_session = std::make_shared<app::HostSession>("s1");
    s.connection_state = "in_session";
    return 0;
  });
  // The queue keeps its order, so once "s1" has been ended this id has been handled too. It
  // matches no active session and must leave no trace in the checks below.
  ASSERT_TRUE(shared_.peer_closed_tx->sender.send("other"));
  ASSERT_TRUE(shared_.peer_closed_tx->sender.send("s1"));
  backend_.wait_for("received", 1, "session:terminate");
  // The terminate message is sent while the loop still holds the state lock. Reading the state
  // waits for that lock, so the session host has been called by the time of the checks.
  wait_state("online");
  EXPECT_EQ(backend_.received("session:terminate")[0]["payload"],
            (nlohmann::json{{"reason", "Connection to the support agent was lost"},
                            {"sessionId", "s1"}}));
  EXPECT_EQ(host_->closed_sessions(), std::vector<std::string>{"s1"});
  EXPECT_FALSE(with_state([](app::AgentRuntime& s) { return s.active_session.has_value(); }));
  const auto lines = log_.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "warning Peer for session s1 closed; ending the session"),
            1);
}

// Here the connection goes, not the peer. Teardown drops the sender first and closes the session
// locally, without a session:terminate message.
TEST_F(AgentLoop, TeardownClosesTheLiveSession) {
  start();
  backend_.wait_for("received", 1, "device:auth");
  with_state([](app::AgentRuntime& s) {
    s.active_session.emplace();
    s.active_session->session_id = "s2";
    s.live_session = std::make_shared<app::HostSession>("s2");
    return 0;
  });
  backend_.command({{"cmd", "drop"}});
  // The second registration comes after the teardown and the reconnect pause, so the session is
  // already closed when the checks run.
  backend_.wait_for("registrations", 2);
  EXPECT_EQ(host_->closed_sessions(), std::vector<std::string>{"s2"});
  EXPECT_FALSE(with_state([](app::AgentRuntime& s) { return s.active_session.has_value(); }));
}

}  // namespace
}  // namespace kav::backend
