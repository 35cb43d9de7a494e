#include "backend/event_dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/async/runtime.h"
#include "core/async/spawn.h"
#include "core/async/task_handle.h"
#include "rtc/fake_peer_connection.h"
#include "session/host_session.h"
#include "support/async_testing.h"
#include "support/dev_backend_testing.h"
#include "support/log_capture.h"

namespace kav::backend {
namespace {

using namespace std::chrono_literals;

// Starts sessions on in-process peer connections that already hold their local offer, as
// a started host session does; records starts and closes in one sequence.
class ScriptedSessionHost : public session::SessionHost {
 public:
  explicit ScriptedSessionHost(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)) {}

  boost::asio::awaitable<Result<std::shared_ptr<app::HostSession>>> start_host_session(
      session::HostSessionStart start) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back("start " + start.session_id);
      // Recorded without its sender, which would hold the signaling connection open.
      starts_.push_back(start);
      starts_.back().signaling_tx = {};
    }
    if (!start_error.empty()) co_return fail(start_error);
    auto peer = rtc::FakePeerConnection::create(executor_);
    auto offer = co_await peer->create_offer();
    (void)co_await peer->set_local_description(*offer);
    std::lock_guard lock(mutex_);
    peers_.push_back(peer);
    co_return std::make_shared<app::HostSession>(start.session_id, peer, start.clipboard_approved);
  }

  // The close is recorded before the peer is closed, so its place in the sequence is where the
  // dispatcher asked for it.
  boost::asio::awaitable<void> close_host_session(
      std::shared_ptr<app::HostSession> session) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back("close " + session->session_id);
    }
    if (session->peer_connection) co_await session->peer_connection->close();
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<session::HostSessionStart> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  std::shared_ptr<rtc::FakePeerConnection> last_peer() {
    std::lock_guard lock(mutex_);
    return peers_.empty() ? nullptr : peers_.back();
  }

  // Any text here makes later starts fail with it. It is not covered by the mutex, so set it only
  // between events, when no start can be running.
  std::string start_error;

 private:
  boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<session::HostSessionStart> starts_;
  std::vector<std::shared_ptr<rtc::FakePeerConnection>> peers_;
};

// Holds the same values as request("s-1"), so a parsed payload can be compared with that record as
// a whole. Change both together.
constexpr std::string_view request_json =
    R"({"sessionId":"s-1","sessionToken":"secret-token","agentId":"a-1","agentName":"Ada",)"
    R"("agentEmail":"ada@example.org","organizationName":"Helpdesk","reason":null,)"
    R"("expiresAt":"2026-12-21T22:00:00Z",)"
    R"("requestedPermissions":{"remoteControl":true,"clipboard":true,"fileTransfer":false}})";

// The three permissions are remote control, clipboard and file transfer, in that order. The last
// differs from the others, so mixing it up with one of them shows in a comparison.
app::ConnectionRequestPayload request(std::string id) {
  return app::ConnectionRequestPayload{.session_id = std::move(id),
                                       .session_token = "secret-token",
                                       .agent_id = "a-1",
                                       .agent_name = "Ada",
                                       .agent_email = "ada@example.org",
                                       .organization_name = "Helpdesk",
                                       .reason = std::nullopt,
                                       .expires_at = "2026-12-21T22:00:00Z",
                                       .requested_permissions = {true, true, false}};
}

std::string candidate_json(int n) {
  return fmt::format(
      R"({{"candidate":{{"candidate":"candidate:{} 1 udp 1 192.0.2.{} 5000 typ host",)"
      R"("sdpMid":"0","sdpMLineIndex":0}}}})",
      n, n);
}

class EventDispatch : public ::testing::Test {
 protected:
  // The sender stays in the fixture and is not put into the state, so a test begins without a
  // signaling connection until it installs one.
  EventDispatch() {
    app::PersistedAgentConfig config;
    config.backend_url = "https://backend.example";
    shared_ = app::make_shared_state(config, {});
    services_.session_host = host_;
    services_.viewer_connect_timeout = 1h;  // the watchdog has a test of its own
    auto [tx, rx] = make_queue<std::string>();
    signaling_tx_ = std::move(tx);
    outgoing_ = std::move(rx);
  }

  // Returns only when the event has been handled completely, which is why the references captured
  // below stay valid. A payload that is not JSON fails the test, but the assertion leaves only
  // this function.
  void dispatch(const std::string& name, std::string_view payload = "null") {
    auto value = json::parse(payload);
    ASSERT_TRUE(value) << payload;
    kav::testing::run_and_wait(executor_.get_executor(), [&]() {
      return handle_signaling_event(shared_.runtime, shared_.peer_closed_tx->sender,
                                    SignalingEvent{name, *value}, services_);
    });
  }

  template <class F>
  auto with_state(F f) {
    // f runs on a runtime thread with the state locked, and its result is handed back to the test.
    // It must not call dispatch or with_state itself: that would wait for the lock it is holding.
    return kav::testing::run_and_wait(
        executor_.get_executor(),
        [&]() -> boost::asio::awaitable<decltype(f(std::declval<app::AgentRuntime&>()))> {
          auto state = co_await shared_.runtime->lock();
          co_return f(*state);
        });
  }

  // Connected, with the local user's approval of request s-1 waiting for the backend's.
  void connected_and_approved(std::string id = "s-1") {
    // The two flags are clipboard approved and file transfer refused. A live session from an
    // earlier approval is not touched, which the tests of a second approval rely on.
    with_state([&](app::AgentRuntime& s) {
      s.signaling_tx = signaling_tx_;
      s.connection_state = "in_session";
      s.approved_request = app::ApprovedRequest{request(id), true, false};
      return 0;
    });
  }

  // Drains the queue, so a second call shows only frames sent since the first.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto frame = outgoing_.try_recv()) out.push_back(std::move(*frame));
    return out;
  }

  // Needs a live session. The handle is fetched first and the state lock released before the
  // queue's own lock is taken, so the two are not held together; the result is a copy.
  std::vector<rtc::IceCandidateInit> queued() {
    auto session = with_state([](app::AgentRuntime& s) { return s.live_session; });
    return kav::testing::run_and_wait(
        executor_.get_executor(),
        [&]() -> boost::asio::awaitable<std::vector<rtc::IceCandidateInit>> {
          auto guard = co_await session->pending_remote_candidates->mutex.lock();
          co_return session->pending_remote_candidates->list;
        });
  }

  // Declared before host_, whose initialiser uses its executor. Members are destroyed in reverse
  // order, so the runtime also outlives the host and the queues.
  Runtime executor_{2};
  std::shared_ptr<ScriptedSessionHost> host_ =
      std::make_shared<ScriptedSessionHost>(executor_.get_executor());
  EventDispatchServices services_;
  app::SharedState shared_;
  app::SignalingSender signaling_tx_;
  Receiver<std::string> outgoing_;
  kav::testing::LogCapture log_{"kav_voda_agent"};
  // Candidate lines have their own logger, so a test can expect them and still require that the
  // main log stays empty.
  kav::testing::LogCapture ice_log_{"kav_voda_agent::ice_log"};
};

// Begins from five connection states with an older request waiting. Both must be overwritten each
// time, whatever the agent was doing.
TEST_F(EventDispatch, ConnectionRequestWaitsForConsentFromEveryState) {
  for (auto before : {app::connection_state::connecting, app::connection_state::offline,
                      app::connection_state::online, app::connection_state::pending_consent,
                      app::connection_state::in_session}) {
    with_state([&](app::AgentRuntime& s) {
      s.connection_state = std::string(before);
      s.pending_request = request("older");
      return 0;
    });
    dispatch("session:connection_request", request_json);
    with_state([&](app::AgentRuntime& s) {
      EXPECT_EQ(s.connection_state, "pending_consent") << before;
      EXPECT_EQ(s.pending_request, request("s-1"));  // the older one is dropped
      return 0;
    });
  }
  // The record may come as an array of its nine values.
  dispatch("session:connection_request",
           R"(["s-9","t","a","n","e","o","why","x",[false,false,true]])");
  // Position decides the meaning in the array form: the seventh value is the reason, and the third
  // flag of the nested array is file transfer.
  with_state([](app::AgentRuntime& s) {
    EXPECT_EQ(s.pending_request->session_id, "s-9");
    EXPECT_EQ(s.pending_request->reason, "why");
    EXPECT_TRUE(s.pending_request->requested_permissions.file_transfer);
    return 0;
  });
  EXPECT_TRUE(log_.lines().empty());
}

// Feeds in events that must be dropped, and after each one checks that neither the state nor the
// waiting request has changed.
TEST_F(EventDispatch, UnreadableOrUnknownEventsChangeNothingAndSayNothing) {
  auto without = [](std::string_view key) {
    auto tree = nlohmann::json::parse(request_json);
    tree.erase(std::string(key));
    return tree.dump();
  };
  // Changes one key of an otherwise good request, so a row can fail only because of that key.
  auto with = [](std::string_view key, nlohmann::json value) {
    auto tree = nlohmann::json::parse(request_json);
    tree[std::string(key)] = std::move(value);
    return tree.dump();
  };
  // The replace(1, 0, ...) row inserts a second agentName right after the opening brace: a
  // repeated key makes a request unreadable, while for the keys of an approval the last one wins.
  // The array row holds eight values, one short of nine. Two rows carry a good payload under a
  // name that differs by a capital letter or by an added "ed".
  const std::vector<std::pair<std::string, std::string>> events = {
      {"session:connection_request", without("sessionToken")},
      {"session:connection_request", with("expiresAt", 5)},
      {"session:connection_request", with("reason", 5)},
      {"session:connection_request",
       with("requestedPermissions",
            {{"remoteControl", true}, {"clipboard", "true"}, {"fileTransfer", true}})},
      {"session:connection_request",
       std::string(request_json).replace(1, 0, R"("agentName":"X",)")},
      {"session:connection_request", R"(["s","t","a","n","e","o",null,"x"])"},
      {"session:connection_request", "null"},
      {"session:connection_request", "\"s-1\""},
      {"Session:connection_request", request_json.data()},
      {"session:connection_requested", request_json.data()},
      {"webrtc:offer", R"({"sdp":{"type":"offer","sdp":"v=0"}})"},
      {"session:approved", "{}"},  // nothing approved yet
  };
  // Starting from online makes a wrongly accepted request visible, as that would change the state
  // to pending_consent.
  with_state([](app::AgentRuntime& s) {
    s.connection_state = "online";
    return 0;
  });
  for (const auto& [name, payload] : events) {
    dispatch(name, payload);
    with_state([&](app::AgentRuntime& s) {
      EXPECT_EQ(s.connection_state, "online") << name << " " << payload;
      EXPECT_FALSE(s.pending_request) << name << " " << payload;
      return 0;
    });
  }
  EXPECT_TRUE(host_->starts().empty());
  EXPECT_TRUE(log_.lines().empty());
}

// Follows each part of the approved record into the start parameters and then into the published
// state. Clipboard is approved and file transfer is not, so swapped flags would be noticed.
TEST_F(EventDispatch, ApprovedStartsTheSessionWithTheApprovedRequest) {
  connected_and_approved();
  dispatch("session:approved", R"({"enforceTurnRelay":true})");
  const auto starts = host_->starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].session_id, "s-1");
  EXPECT_EQ(starts[0].session_token, "secret-token");
  EXPECT_TRUE(starts[0].relay_only);
  EXPECT_TRUE(starts[0].clipboard_approved);
  EXPECT_FALSE(starts[0].file_transfer_approved);
  // The payload names no servers, so the list must be the default one.
  ASSERT_EQ(starts[0].ice_servers.size(), 1u);
  EXPECT_EQ(nlohmann::json(json::to_nlohmann(starts[0].ice_servers[0].urls)),
            nlohmann::json::array({std::string(default_stun_url)}));
  EXPECT_FALSE(starts[0].ice_servers[0].username);
  with_state([](app::AgentRuntime& s) {
    EXPECT_EQ(s.connection_state, "in_session");
    EXPECT_FALSE(s.approved_request);
    EXPECT_EQ(s.active_session, (app::ActiveSessionInfo{.session_id = "s-1",
                                                        .agent_name = "Ada",
                                                        .agent_email = "ada@example.org",
                                                        .organization_name = "Helpdesk",
                                                        .clipboard_enabled = true,
                                                        .file_transfer_enabled = false}));
    EXPECT_EQ(s.live_session->session_id, "s-1");
    return 0;
  });
  // A successful start sends no frame of its own from the dispatcher; only a failure is reported
  // there.
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(EventDispatch, ApprovedReadsIceServersAndRelayStrictly) {
  const std::string turn = R"([{"urls":["turn:t.example:3478"],"username":"u","credential":"c"}])";
  struct Case {
    std::string payload;
    std::size_t servers;  // 1 with the default, unless `turn_server`
    bool turn_server;
    bool relay_only;
  };
  const std::vector<Case> cases = {
      {"{}", 1, false, false},
      {R"({"iceServers":{}})", 1, false, false},
      {R"({"iceServers":null})", 1, false, false},
      {R"({"iceServers":[{"username":"u"}]})", 1, false, false},
      {R"({"iceServers":[{"urls":"stun:a"},5]})", 1, false, false},
      {R"({"iceServers":[]})", 0, false, false},
      {R"({"iceServers":)" + turn + "}", 1, true, false},
      {R"({"enforceTurnRelay":"true"})", 1, false, false},
      {R"({"enforceTurnRelay":1})", 1, false, false},
      {R"({"enforceTurnRelay":null})", 1, false, false},
      {R"({"enforceTurnRelay":false})", 1, false, false},
      {R"({"enforceTurnRelay":true,"iceServers":)" + turn + "}", 1, true, true},
      {"[true]", 1, false, false},  // not an object: every key absent
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    connected_and_approved("s-" + std::to_string(i));
    dispatch("session:approved", c.payload);
    const auto start = host_->starts().back();
    EXPECT_EQ(start.session_id, "s-" + std::to_string(i)) << c.payload;
    ASSERT_EQ(start.ice_servers.size(), c.servers) << c.payload;
    if (c.servers == 1) {
      EXPECT_EQ(peer::to_rtc_ice_server(start.ice_servers[0]).urls[0],
                c.turn_server ? std::string("turn:t.example:3478") : std::string(default_stun_url))
          << c.payload;
    }
    EXPECT_EQ(start.relay_only, c.relay_only) << c.payload;
  }
}

// Takes away one of the two needed things at a time: first the sender, then the approved request.
// Neither case may reach the session host.
TEST_F(EventDispatch, ApprovedNeedsTheRequestAndASender) {
  with_state([](app::AgentRuntime& s) {
    s.connection_state = "pending_consent";
    s.approved_request = app::ApprovedRequest{request("s-1"), true, true};
    return 0;
  });
  dispatch("session:approved", "{}");  // not connected
  with_state([](app::AgentRuntime& s) {
    // The request is used up even though nothing started, so connecting later does not bring it
    // back.
    EXPECT_FALSE(s.approved_request);  // discarded
    EXPECT_EQ(s.connection_state, "pending_consent");
    return 0;
  });
  connected_and_approved();
  // The helper installed both the sender and a request; removing the request leaves only the
  // sender.
  with_state([](app::AgentRuntime& s) {
    s.approved_request.reset();
    s.connection_state = "online";
    return 0;
  });
  dispatch("session:approved", "{}");  // before the local user consented
  EXPECT_TRUE(host_->starts().empty());
  with_state([](app::AgentRuntime& s) {
    EXPECT_EQ(s.connection_state, "online");
    return 0;
  });
  EXPECT_TRUE(log_.lines().empty());
}

// The failure shows in three places: a terminate frame to the backend, a log line, and last_error
// in the state.
TEST_F(EventDispatch, FailedStartTerminatesTheSessionOnce) {
  host_->start_error = "no encoder";
  connected_and_approved();
  dispatch("session:approved", "{}");
  // Comparing the whole list also proves that exactly one frame was sent. It carries the fixed
  // reason, while "no encoder" appears only in the log and the state.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"(42["session:terminate",{"reason":"The remote desk could not start )"
                        R"(sharing its screen","sessionId":"s-1"}])"}));
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"error Failed starting WebRTC peer session: no encoder"});
  with_state([](app::AgentRuntime& s) {
    EXPECT_EQ(s.connection_state, "online");
    EXPECT_EQ(s.last_error, "WebRTC failed: no encoder");
    EXPECT_FALSE(s.active_session);
    EXPECT_FALSE(s.live_session);
    return 0;
  });
}

// A second approval while a session runs: the running one ends first, whatever the new
// start gives, so nothing streams on where the UI and the peer-closed path cannot reach it.
TEST_F(EventDispatch, ApprovedWhileASessionRunsClosesTheOldOneFirst) {
  connected_and_approved("s-1");
  dispatch("session:approved", "{}");
  // This installs the next request while s-1 is still live, as the helper leaves live_session
  // alone.
  connected_and_approved("s-2");
  dispatch("session:approved", "{}");
  // "close s-1" must stand between the two starts: the old session has ended before the new one
  // begins.
  EXPECT_EQ(host_->events(), (std::vector<std::string>{"start s-1", "close s-1", "start s-2"}));
  with_state([](app::AgentRuntime& s) {
    EXPECT_EQ(s.active_session->session_id, "s-2");
    EXPECT_EQ(s.live_session->session_id, "s-2");
    return 0;
  });

  // With the error set the new start fails, but s-2 has been closed by then, so the agent is left
  // with no session at all.
  host_->start_error = "no encoder";
  connected_and_approved("s-3");
  dispatch("session:approved", "{}");
  EXPECT_EQ(host_->events().back(), "start s-3");
  // The second to last entry: the close of s-2 comes directly before the failed start of s-3.
  EXPECT_EQ(host_->events().end()[-2], "close s-2");
  with_state([](app::AgentRuntime& s) {
    EXPECT_EQ(s.connection_state, "online");
    EXPECT_FALSE(s.active_session);
    EXPECT_FALSE(s.live_session);
    return 0;
  });
}

TEST_F(EventDispatch, CandidatesBeforeTheAnswerAreQueuedThenAddedInOrder) {
  dispatch("webrtc:ice_candidate", candidate_json(1));  // no session: not even logged
  EXPECT_TRUE(ice_log_.lines().empty());

  connected_and_approved();
  dispatch("session:approved", "{}");
  auto peer = host_->last_peer();
  dispatch("webrtc:ice_candidate", candidate_json(1));
  dispatch("webrtc:ice_candidate", candidate_json(2));
  // A text far longer than any candidate line is refused unlogged, as unreadable ones are.
  const std::string overlong = R"({"candidate":{"candidate":"candidate:1 1 udp 1 192.0.2.1 )" +
                               std::string(2000, '9') + R"( typ host","sdpMLineIndex":0}})";
  for (const std::string& bad :
       {std::string(R"({"candidate":{"candidate":"x","sdpMLineIndex":-1}})"),
        std::string(R"({"candidate":{"candidate":"x","sdpMLineIndex":65536}})"),
        std::string(R"({"candidate":{"candidate":"x","sdpMLineIndex":1.0}})"),
        std::string(R"({"candidate":"candidate:1 1 udp 1 192.0.2.1 5000 typ host"})"),
        std::string(R"({})"), overlong}) {
    dispatch("webrtc:ice_candidate", bad);
  }
  EXPECT_EQ(queued().size(), 2u);
  EXPECT_TRUE(peer->added_candidates().empty());

  dispatch("webrtc:answer", R"({"sdp":{"type":"answer","sdp":"v=0 answer"}})");
  EXPECT_EQ(peer->remote_description(),
            (rtc::SessionDescription{rtc::SdpType::answer, "v=0 answer"}));
  EXPECT_TRUE(queued().empty());
  dispatch("webrtc:ice_candidate", candidate_json(3));
  const auto added = peer->added_candidates();
  ASSERT_EQ(added.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(added[i].candidate,
              fmt::format("candidate:{} 1 udp 1 192.0.2.{} 5000 typ host", i + 1, i + 1));
    EXPECT_EQ(added[i].sdp_mid, "0");
    EXPECT_EQ(added[i].sdp_mline_index, 0);
  }
  EXPECT_EQ(ice_log_.lines(),
            (std::vector<std::string>{
                "info [host] remote candidate: candidate:1 1 udp 1 192.0.2.1 5000 typ host",
                "info [host] remote candidate: candidate:2 1 udp 1 192.0.2.2 5000 typ host",
                "info [host] remote candidate: candidate:3 1 udp 1 192.0.2.3 5000 typ host"}));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(EventDispatch, CandidatesWaitingForTheAnswerAreBoundedInNumber) {
  connected_and_approved();
  dispatch("session:approved", "{}");
  const std::size_t bound = session::EarlyCandidates::max_count;
  for (std::size_t i = 1; i <= bound + 50; ++i) {
    dispatch("webrtc:ice_candidate", candidate_json(static_cast<int>(i)));
  }
  const auto waiting = queued();
  ASSERT_EQ(waiting.size(), bound);
  EXPECT_EQ(waiting.back().candidate,
            fmt::format("candidate:{} 1 udp 1 192.0.2.{} 5000 typ host", bound, bound));
}

// Contrasts answers that cannot be read, which are dropped silently, with answers that read but
// cannot be applied, which are logged. Neither kind may lose the waiting candidate.
TEST_F(EventDispatch, RejectedAnswerKeepsTheQueue) {
  dispatch("webrtc:answer", R"({"sdp":{"type":"answer","sdp":"v=0"}})");  // no session
  connected_and_approved();
  dispatch("session:approved", "{}");
  auto peer = host_->last_peer();
  dispatch("webrtc:ice_candidate", candidate_json(1));
  // A bare string, a type with a capital letter, the wrong key and a null payload all fail before
  // the peer connection is involved.
  for (const char* unreadable : {R"({"sdp":"v=0"})", R"({"sdp":{"type":"Answer","sdp":"v=0"}})",
                                 R"({"answer":{"type":"answer","sdp":"v=0"}})", "null"}) {
    dispatch("webrtc:answer", unreadable);
  }
  EXPECT_TRUE(log_.lines().empty());
  dispatch("webrtc:answer", R"({"sdp":{"type":"offer","sdp":"v=0"}})");  // reads, does not fit
  dispatch("webrtc:answer", R"({"sdp":{"type":"Unspecified","sdp":"v=0"}})");
  // The first message comes from the peer connection, which already holds a local offer; the
  // second from the type conversion, before the peer is asked.
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "error Failed applying WebRTC answer: invalid signaling state for a remote offer",
                "error Failed applying WebRTC answer: the description type Unspecified cannot be "
                "applied"}));
  EXPECT_EQ(queued().size(), 1u);
  EXPECT_TRUE(peer->added_candidates().empty());
  // The type may also be written as an object with the name as its key. This answer is accepted
  // and at last flushes the candidate kept since the start.
  dispatch("webrtc:answer", R"({"sdp":{"type":{"answer":null},"sdp":"v=0"}})");
  EXPECT_EQ(peer->added_candidates().size(), 1u);
}

// Runs both end events with and without a sender, four rounds in all, each starting a new session
// s-1.
TEST_F(EventDispatch, ExpiredAndTerminatedEndTheSession) {
  for (const char* name : {"session:expired", "session:terminated"}) {
    for (bool connected : {true, false}) {
      SCOPED_TRACE(fmt::format("{} connected {}", name, connected));
      connected_and_approved("s-1");
      dispatch("session:approved", "{}");
      // Fills fields that must be cleared next to fields that must survive: the waiting request
      // s-2 goes, while the approved s-3 and the last error stay.
      with_state([&](app::AgentRuntime& s) {
        s.pending_request = request("s-2");
        s.approved_request = app::ApprovedRequest{request("s-3"), false, false};
        s.last_error = "kept";
        if (!connected) s.signaling_tx.reset();
        return 0;
      });
      // The payload is not read and no session id is compared.
      dispatch(name, R"({"sessionId":"another"})");
      EXPECT_EQ(host_->events().back(), "close s-1");
      with_state([&](app::AgentRuntime& s) {
        // The sender decides the final state: online while it is there, offline once it has been
        // removed.
        EXPECT_EQ(s.connection_state, connected ? "online" : "offline");
        EXPECT_FALSE(s.pending_request);
        EXPECT_FALSE(s.active_session);
        EXPECT_FALSE(s.live_session);
        EXPECT_EQ(s.approved_request->request.session_id, "s-3");
        EXPECT_EQ(s.last_error, "kept");
        return 0;
      });
    }
  }
  // With nothing running: the waiting request goes, the approved one stays and still starts.
  const auto closes = host_->events().size();
  // The last round above removed the sender, so it is put back here. Without it the approval below
  // would be discarded.
  with_state([&](app::AgentRuntime& s) {
    s.signaling_tx = signaling_tx_;
    s.pending_request = request("s-4");
    s.connection_state = "pending_consent";
    return 0;
  });
  dispatch("session:expired");
  EXPECT_EQ(host_->events().size(), closes);
  with_state([](app::AgentRuntime& s) {
    EXPECT_EQ(s.connection_state, "online");
    EXPECT_FALSE(s.pending_request);
    return 0;
  });
  dispatch("session:approved", "{}");
  // The s-3 approved in the last round outlived two end events and is still good for a start.
  EXPECT_EQ(host_->events().back(), "start s-3");
  EXPECT_TRUE(log_.lines().empty());
}

// Every session event pushed by the local backend through the agent main loop.
TEST_F(EventDispatch, ThroughTheAgentLoop) {
  // The backend is a local server of this test; the state's configuration is pointed at its
  // address before the loop starts.
  kav::testing::DevBackend backend;
  with_state([&](app::AgentRuntime& s) {
    s.config.backend_url = backend.http_url();
    return 0;
  });
  AgentLoopServices loop_services;
  loop_services.session_host = host_;
  loop_services.handle_event = make_signaling_event_handler(services_);
  // The registration hooks are replaced so that the test does not depend on the machine's rights
  // or name and saves no configuration.
  loop_services.registration.is_elevated = [] { return false; };
  loop_services.registration.host_name = [] { return std::string("PC-1"); };
  loop_services.registration.save_config = [](const app::PersistedAgentConfig&) {
    return Status{};
  };
  loop_services.is_elevated = [] { return false; };
  // A short pause keeps any reconnect from slowing the test down.
  loop_services.durations.reconnect_pause = 50ms;
  // The receiver of peer-closed messages is moved into the task, so the loop can be started only
  // once from this fixture.
  app::AgentTaskStart task{shared_.runtime, shared_.peer_closed_tx->sender,
                           std::move(shared_.peer_closed_rx), shared_.reconnect};
  auto loop = spawn_task(executor_.get_executor(), run_agent_loop(std::move(task), loop_services));
  // Polls the state up to 2000 times, 5 ms apart, so about ten seconds at most. The condition is
  // checked once more at the end, which makes a timeout a test failure.
  auto wait_until = [&](auto done) {
    for (int i = 0; i < 2000 && !with_state(done); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(with_state(done));
  };
  auto emit = [&](const std::string& event, std::string_view payload) {
    backend.command(
        {{"cmd", "emit"}, {"event", event}, {"payload", nlohmann::json::parse(payload)}});
  };

  // Waits until the backend has received the device's authentication before expecting the agent to
  // be online.
  backend.wait_for("received", 1, "device:auth");
  wait_until([](app::AgentRuntime& s) { return s.connection_state == "online"; });
  emit("session:connection_request", request_json);
  wait_until([](app::AgentRuntime& s) { return s.connection_state == "pending_consent"; });
  with_state([](app::AgentRuntime& s) {
    // What the consent command does when the local user approves.
    s.approved_request =
        app::ApprovedRequest{*std::exchange(s.pending_request, std::nullopt), true, false};
    s.connection_state = "in_session";
    return 0;
  });
  // The empty server list must come through the whole chain as empty and not turn into the
  // default.
  emit("session:approved", R"({"iceServers":[]})");
  // A live session marks the end of the start: it is published only after the host has returned,
  // so the host's records and its peer can be read from here on.
  wait_until([](app::AgentRuntime& s) { return s.live_session != nullptr; });
  ASSERT_EQ(host_->starts().size(), 1u);
  EXPECT_TRUE(host_->starts()[0].ice_servers.empty());
  auto peer = host_->last_peer();
  // The candidate is sent ahead of the answer, so it must reach the peer by way of the queue.
  emit("webrtc:ice_candidate", candidate_json(1));
  emit("webrtc:answer", R"({"sessionId":"s-1","sdp":{"type":"answer","sdp":"v=0"}})");
  // The peer is not part of the agent state, so it is polled directly, with the same limit of
  // about ten seconds.
  for (int i = 0; i < 2000 && peer->added_candidates().empty(); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(peer->added_candidates().size(), 1u);
  emit("session:terminated", R"({"sessionId":"s-1","reason":"done"})");
  // Waits for both conditions, so the closing of the session is complete before the sequence of
  // host events is compared.
  wait_until(
      [](app::AgentRuntime& s) { return s.connection_state == "online" && !s.live_session; });
  EXPECT_EQ(host_->events(), (std::vector<std::string>{"start s-1", "close s-1"}));

  // Cancelling only asks the loop to stop; the join below waits until it has, before the test
  // touches the state it used.
  loop.cancel();
  (void)kav::testing::run_and_wait(executor_.get_executor(), [&]() { return loop.join(); });
  // A cancelled loop leaves its last sender in the state; drop it while the runtime runs,
  // and let the connection close before the backend and the runtime go: a write still in
  // flight when the runtime is destroyed is never freed.
  with_state([](app::AgentRuntime& s) {
    s.signaling_tx.reset();
    return 0;
  });
  backend.wait_for_none_connected();
  EXPECT_TRUE(backend.state()["connections"].empty());
}

}  // namespace
}  // namespace kav::backend
