#include "backend/signaling/signaling_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/async/runtime.h"
#include "core/async/task_handle.h"
#include "support/async_testing.h"
#include "support/dev_backend_testing.h"
#include "support/log_capture.h"

namespace kav::backend {
namespace {

using namespace std::chrono_literals;

TEST(SignalingUrl, DerivedFromTheBackendUrl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://h.example/", "wss://h.example/socket.io/?EIO=4&transport=websocket"},
      {"  http://h:8080///  ", "ws://h:8080/socket.io/?EIO=4&transport=websocket"},
      {"https://h.example/api/", "wss://h.example/api/socket.io/?EIO=4&transport=websocket"},
      {"wss://h", "wss://h/socket.io/?EIO=4&transport=websocket"},
      {"ws://h", "ws://h/socket.io/?EIO=4&transport=websocket"},
      {"h:3000", "ws://h:3000/socket.io/?EIO=4&transport=websocket"},
      {"HTTPS://h", "ws://HTTPS://h/socket.io/?EIO=4&transport=websocket"},
      {"https://h/?q=1", "wss://h/?q=1/socket.io/?EIO=4&transport=websocket"},
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(signaling_url(base), url) << base;
}

TEST(SignalingEncoding, KeySortedEventPacketsAndTheClosedQueue) {
  auto [tx, rx] = make_queue<std::string>();
  nlohmann::json payload = nlohmann::json::object();
  payload["y"] = 1;
  payload["x"] = nlohmann::json{{"b", 1}, {"a", 2}};
  ASSERT_TRUE(send_signaling_event(tx, "device:heartbeat", payload));
  EXPECT_EQ(rx.try_recv(),
            std::optional<std::string>(R"(42["device:heartbeat",{"x":{"a":2,"b":1},"y":1}])"));
  { auto gone = std::move(rx); }
  auto closed = send_signaling_event(tx, "x", nullptr);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "Signaling outbound channel closed: channel closed");
}

class SignalingClient : public ::testing::Test {
 protected:
  void start(const std::string& base, Durations durations = {}, SignalingLimits limits = {}) {
    auto [ctx, crx] = make_queue<SignalingSender>();
    auto [etx, erx] = make_queue<SignalingEvent>();
    connected_rx_ = std::move(crx);
    events_rx_ = std::move(erx);
    task_ =
        spawn_task(runtime_.get_executor(),
                   run_signaling_client(base, std::move(ctx), std::move(etx), durations, limits));
  }
  // A test that leaves its connection running ends it here, while the backend and the
  // runtime still run: a write still pending when the runtime goes would never finish.
  void TearDown() override {
    if (!task_.finished()) {
      task_.cancel();
      (void)kav::testing::run_and_wait(runtime_.get_executor(), [&]() { return task_.join(); });
    }
  }
  std::string raw_base() const { return backend_.http_url() + "/raw"; }
  // The task's result; a cancelled task answers "task was cancelled".
  Status finish() {
    auto joined =
        kav::testing::run_and_wait(runtime_.get_executor(), [&]() { return task_.join(); });
    if (!joined) return std::unexpected(joined.error());
    return *joined;
  }
  std::optional<SignalingSender> next_connected() {
    return kav::testing::run_and_wait(runtime_.get_executor(),
                                      [&]() { return connected_rx_.recv(); });
  }
  std::optional<SignalingEvent> next_event() {
    return kav::testing::run_and_wait(runtime_.get_executor(), [&]() { return events_rx_.recv(); });
  }
  std::vector<std::string> raw_texts() {
    std::vector<std::string> out;
    const auto state = backend_.state();
    for (const auto& r : state["raw"]["received"]) out.push_back(r.value("text", "<binary>"));
    return out;
  }
  void raw_send(const std::string& text) {
    backend_.command({{"cmd", "raw_send"}, {"text", text}});
  }

  Runtime runtime_{2};
  kav::testing::DevBackend backend_;
  kav::testing::LogCapture log_{"kav_voda_agent::signaling_client"};
  Receiver<SignalingSender> connected_rx_;
  Receiver<SignalingEvent> events_rx_;
  TaskHandle<Status> task_;
};

TEST_F(SignalingClient, TalksSocketIoWithTheBackend) {
  start(backend_.http_url() + "/");
  auto sender = next_connected();
  ASSERT_TRUE(sender);
  ASSERT_TRUE(send_signaling_event(*sender, "device:auth", {{"deviceToken", "t"}}));
  backend_.wait_for("received", 1, "device:auth");
  EXPECT_EQ(backend_.received("device:auth")[0]["payload"]["deviceToken"], "t");

  backend_.command(
      {{"cmd", "emit"}, {"event", "session:terminated"}, {"payload", {{"sessionId", "s1"}}}});
  auto event = next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->name, "session:terminated");
  EXPECT_EQ(*event->payload.find("sessionId")->string(), "s1");

  backend_.command({{"cmd", "drop"}});
  EXPECT_TRUE(finish());
  auto after = send_signaling_event(*sender, "device:heartbeat", nullptr);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "Signaling outbound channel closed: channel closed");
  const auto lines = log_.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "info Connecting Socket.IO signaling to ws://127.0.0.1:" +
                               std::to_string(backend_.port()) +
                               "/socket.io/?EIO=4&transport=websocket");
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.starts_with("warning"); }));
}

TEST_F(SignalingClient, IncomingTextRules) {
  start(raw_base());
  backend_.wait_for("raw_connects", 1);
  for (const char* text : {"",
                           "2probe",
                           "3",
                           "1",
                           "6",
                           "41",
                           "44{\"message\":\"x\"}",
                           "0{\"sid\":\"a\",\"pingInterval\":1}",
                           "2",
                           "42[\"one\"]",
                           "42[\"two\",{\"a\":1},3]",
                           "42 [\"spaced\",1] ",
                           "42[]",
                           "42[5]",
                           "42{\"a\":1}",
                           "42[\"x\"",
                           "4212[\"ack\"]",
                           "42/ns,[\"ns\"]",
                           "42[\"x\"]junk",
                           "40{\"sid\":\"s\"}",
                           "40"}) {
    raw_send(text);
  }
  backend_.command({{"cmd", "raw_send"}, {"hex", "34325b2262696e225d"}, {"binary", true}});
  raw_send("42[\"last\"]");
  std::vector<std::string> names;
  std::vector<std::string> payloads;
  for (int i = 0; i < 4; ++i) {
    auto event = next_event();
    ASSERT_TRUE(event);
    names.push_back(event->name);
    payloads.push_back(json::dump_tree(json::to_nlohmann(event->payload)));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "spaced", "last"}));
  EXPECT_EQ(payloads, (std::vector<std::string>{"null", "{\"a\":1}", "1", "null"}));
  // Two acknowledgements: one sender, and a warning for the second.
  auto first = next_connected();
  ASSERT_TRUE(first);
  EXPECT_FALSE(connected_rx_.try_recv());
  ASSERT_TRUE(send_signaling_event(*first, "e", 1));
  backend_.wait_for("raw_received", 3);
  EXPECT_EQ(raw_texts(), (std::vector<std::string>{"40", "3", "42[\"e\",1]"}));
  const auto lines = log_.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("info Signaling connected after ");
                          }),
            1);
  EXPECT_EQ(log_.starting_with("warning"),
            std::vector<std::string>{
                "warning Ignoring repeated Socket.IO connect acknowledgements on this connection"});
}

TEST_F(SignalingClient, EndingsOfAConnection) {
  struct Case {
    const char* name;
    nlohmann::json command;  // null: nothing happens
    std::string warning;     // the expected warning's start, empty for none
  };
  const std::vector<Case> cases = {
      {"close message, then the end", {{"cmd", "raw_close"}}, ""},
      {"dropped without close", {{"cmd", "raw_terminate"}}, "warning WebSocket read error: "},
      {"invalid UTF-8", {{"cmd", "raw_send"}, {"hex", "c328"}}, "warning WebSocket read error: "},
      {"a message over the limit",
       {{"cmd", "raw_send"}, {"text", "42[\"e\",\"" + std::string(128 * 1024, 'x') + "\"]"}},
       "warning WebSocket read error: a message larger than 131072 bytes"},
      {"silence", nullptr, "warning No data from the signaling server for 0s, reconnecting"},
  };
  int connects = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kav::testing::LogCapture log("kav_voda_agent::signaling_client");
    Durations durations;
    durations.signaling_idle_timeout = 300ms;
    start(raw_base(), durations);
    backend_.wait_for("raw_connects", ++connects);
    if (!c.command.is_null()) backend_.command(c.command);
    EXPECT_TRUE(finish());
    std::vector<std::string> warnings;
    for (const auto& l : log.lines()) {
      if (l.starts_with("warning")) warnings.push_back(l);
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].starts_with(c.warning)) << warnings[0];
    }
  }
}

// What a hostile backend's events can make the agent hold: one message is bounded as text and
// as a value tree, and the events waiting for the loop are bounded in bytes.
TEST_F(SignalingClient, LargeEventsAreBoundedInSizeAndInMemory) {
  SignalingLimits limits;
  limits.max_waiting_events = 256 * 1024;
  start(raw_base(), {}, limits);
  backend_.wait_for("raw_connects", 1);
  // Just under the message limit: a description-sized text is taken, the same size in
  // small values (about 40 bytes each as a tree) is not.
  const std::string sdp(limits.max_message - 32, 's');
  std::string zeros = "0";
  while (zeros.size() + 32 < limits.max_message) zeros += ",0";
  raw_send("42[\"webrtc:answer\",{\"sdp\":\"" + sdp + "\"}]");
  raw_send("42[\"zeros\",[" + zeros + "]]");
  raw_send("42[\"after\"]");
  {
    auto answer = next_event();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->name, "webrtc:answer");
    EXPECT_EQ(*answer->payload.find("sdp")->string(), sdp);
    EXPECT_LE(answer->held.bytes(), limits.max_message * 2);
    auto after = next_event();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->name, "after");
  }  // the loop is done with them

  // 64 events of 64 KiB while the loop takes none: what waits stays within the budget plus
  // the one event read when the budget filled, and nothing is lost once the loop takes them.
  const int flood = 64;
  backend_.command({{"cmd", "raw_flood"},
                    {"text", "42[\"big\",\"" + std::string(64 * 1024, 'b') + "\"]"},
                    {"count", flood},
                    {"wait", false}});
  std::vector<SignalingEvent> held;
  std::size_t charged = 0;
  while (charged < limits.max_waiting_events) {
    auto event = next_event();
    ASSERT_TRUE(event);
    charged += event->held.bytes();
    held.push_back(std::move(*event));
  }
  std::this_thread::sleep_for(200ms);  // a reader that went on would have queued more by now
  EXPECT_FALSE(events_rx_.try_recv());
  const auto waited = static_cast<int>(held.size());
  EXPECT_LT(waited, flood);
  held.clear();
  for (int i = waited; i < flood; ++i) {
    auto event = next_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name, "big");
  }
  EXPECT_TRUE(log_.starting_with("warning").empty());
}

// A backend that takes nothing: what waits to be written is bounded, and once it is full the
// connection is dropped with one warning.
TEST_F(SignalingClient, ABackendThatReadsNothingIsDropped) {
  start(raw_base());
  backend_.wait_for("raw_connects", 1);
  raw_send("40");
  auto sender = next_connected();
  ASSERT_TRUE(sender);
  backend_.command({{"cmd", "raw_pause"}});
  const nlohmann::json payload = std::string(60 * 1024, 'p');
  // The network holds about 5 MB of it (85 sends here); the queue's bound comes next.
  Status sent;
  for (int i = 0; i < 1000 && sent; ++i) sent = send_signaling_event(*sender, "e", payload);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "Signaling outbound channel closed: channel full");
  EXPECT_TRUE(finish());
  EXPECT_EQ(log_.starting_with("warning"),
            std::vector<std::string>{"warning The signaling server reads nothing: more than "
                                     "1048576 bytes wait to be sent, reconnecting"});
}

TEST_F(SignalingClient, WebSocketPingsKeepASilentConnectionOpen) {
  Durations durations;
  durations.signaling_idle_timeout = 400ms;
  start(raw_base(), durations);
  backend_.wait_for("raw_connects", 1);
  // Pings alone, each well inside the idle limit, for several times that limit.
  for (int i = 0; i < 12; ++i) {
    backend_.command({{"cmd", "raw_ping"}});
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(task_.finished());
  backend_.command({{"cmd", "raw_close"}});
  EXPECT_TRUE(finish());
}

TEST_F(SignalingClient, ConnectFailures) {
  Durations durations;
  durations.signaling_connect_timeout = 200ms;
  start(backend_.http_url() + "/hang", durations);
  auto timed_out = finish();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "Signaling connect timed out after 0s");

  start("HTTPS://127.0.0.1", durations);
  EXPECT_FALSE(finish());
}

TEST_F(SignalingClient, CancellingStopsTheWriterToo) {
  start(raw_base());
  backend_.wait_for("raw_connects", 1);
  raw_send("40");
  auto sender = next_connected();
  ASSERT_TRUE(sender);
  task_.cancel();
  auto result = finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "task was cancelled");
  // The writer has gone with the task: its queue is closed as soon as the task has ended.
  auto late = send_signaling_event(*sender, "x", 1);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "Signaling outbound channel closed: channel closed");
}

}  // namespace
}  // namespace kav::backend
