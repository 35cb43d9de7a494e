#include "session/session_host.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/async/runtime.h"
#include "platform/capture/fake_secure_desktop.h"
#include "platform/input/fake_input_injection.h"
#include "rtc/fake_peer_connection.h"
#include "session/files/incoming_file.h"
#include "session/host_peer_events.h"
#include "stream/control_channel.h"
#include "support/async_testing.h"
#include "support/log_capture.h"
#include "support/session_testing.h"

namespace kav::session {
namespace {

using namespace std::chrono_literals;
using testing::drain_events;
using testing::ViewerSealing;

// Lays the displays side by side: displays(2) gives DISPLAY1 at x 0 and DISPLAY2 at x 2560, with
// only index 0 primary. The result depends on count alone, so a test can compare a decoded list
// with a fresh call.
std::vector<platform::MonitorInfo> displays(int count) {
  std::vector<platform::MonitorInfo> out;
  for (int i = 0; i < count; ++i) {
    platform::MonitorInfo m;
    m.index = static_cast<std::uint64_t>(i);
    m.id = "\\\\.\\DISPLAY" + std::to_string(i + 1);
    m.name = m.id;
    m.width = 2560;
    m.height = 1440;
    m.x = 2560 * i;
    m.y = 0;
    m.dpi_scale = 1.25F;
    m.is_primary = i == 0;
    out.push_back(m);
  }
  return out;
}

// Waits until `done` holds, checking every millisecond, for at most two seconds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // A last check after the final sleep, so a condition that came true during it still counts.
  return done();
}

class SessionHostTest : public ::testing::Test {
 protected:
  SessionHostTest() {
    auto [stx, srx] = make_queue<std::string>();
    signaling_tx = std::move(stx);
    signaling_rx = std::move(srx);
    auto [ptx, prx] = make_queue<std::string>();
    peer_closed_tx = std::move(ptx);
    peer_closed_rx = std::move(prx);

    env.executor = runtime.get_executor();
    env.blocking = &runtime.blocking();
    env.make_peer =
        [this](rtc::Configuration configuration) -> Result<std::shared_ptr<rtc::PeerConnection>> {
      // Answers before a peer is made, so peers stays empty in this case.
      if (peer_error) return fail(*peer_error);
      auto peer = rtc::FakePeerConnection::create(runtime.get_executor(), std::move(configuration));
      // Armed before the peer is handed over, so the set-up's first call of that operation already
      // meets the error.
      for (auto& [operation, error] : failures) peer->fail_next(operation, error);
      // The test keeps its own reference, so the fake can be inspected after the session has let
      // go of it.
      peers.push_back(peer);
      return std::shared_ptr<rtc::PeerConnection>(peer);
    };
    env.list_monitors = [this] { return displays(monitor_count); };
    env.is_elevated = [] { return true; };
    env.start_clipboard_worker = [this]() -> Result<std::shared_ptr<ClipboardRequestSender>> {
      if (worker_error) return fail(*worker_error);
      auto worker = start_clipboard_worker();
      // Kept weakly: its expiry shows that the session dropped the last sender.
      if (worker) clipboard_worker = *worker;
      return worker;
    };
    env.run_capture_loop = [this](stream::CaptureLoopArgs args) {
      // Takes the first event: it must be the offer.
      auto first = signaling_rx.try_recv();
      // A frame is the digits 42 followed by a JSON array that starts with the event name, so the
      // prefix is enough to recognise the offer. An empty queue gives false.
      capture_started_after_offer = first && first->starts_with("42[\"webrtc:offer\"");
      // A promise can be set only once, so this hook serves one session per test. Setting it comes
      // after the flag is written, which lets the test read the flag once the future is ready.
      capture_args.set_value(std::move(args));
    };
  }

  session::HostSessionStart start_args(std::string id = "s-1") {
    peer::IceServerConfig stun;
    stun.urls.v = std::string("stun:192.0.2.1:3478");
    return session::HostSessionStart{
        .session_id = id,
        .session_token = "token-" + id,
        .ice_servers = {stun},
        .relay_only = false,
        .clipboard_approved = true,
        .file_transfer_approved = false,
        .remote_control = true,
        .signaling_tx = signaling_tx,
        .peer_closed_tx = peer_closed_tx,
    };
  }

  Result<std::shared_ptr<HostSession>> start(session::HostSessionStart args) {
    return kav::testing::run_and_wait(runtime.get_executor(),
                                      [&]() { return start_host_session(args, env); });
  }

  // Takes its own reference and moves it into the coroutine; the record lives on afterwards only
  // if the caller kept another one.
  void close(std::shared_ptr<HostSession> session) {
    kav::testing::run_and_wait(runtime.get_executor(),
                               [&]() { return close_host_session(std::move(session)); });
  }

  // Looks in the newest peer, in creation order: 0 is kav-input, 1 kav-control, 2 kav-clipboard, 3
  // kav-file. A missing index throws.
  std::shared_ptr<rtc::FakeDataChannel> channel(std::size_t i) {
    return peers.back()->data_channels().at(i);
  }

  // The capture hook runs on the pool and uses the members below: it has ended before they go.
  ~SessionHostTest() override {
    // Equal idle and total counts are taken to mean that no pool job is still running.
    eventually(
        [&] { return runtime.blocking().idle_count() == runtime.blocking().thread_count(); });
  }

  // A session start installs its keys in the process-wide slot.
  testing::SessionKeysGuard session_keys;
  // Declared first and so destroyed last: the executor and pool that env refers to outlive the
  // members below.
  Runtime runtime{2};
  SessionHostEnvironment env;
  // start_args copies this sender, so the sessions of one test share one queue.
  Sender<std::string> signaling_tx;
  // Read on a pool thread by the default capture hook and by the test body. With that hook in
  // place, the test drains it only after the future has delivered the arguments.
  Receiver<std::string> signaling_rx;
  Sender<std::string> peer_closed_tx;
  Receiver<std::string> peer_closed_rx;
  std::vector<std::shared_ptr<rtc::FakePeerConnection>> peers;
  // Applied by make_peer to every peer it creates.
  std::vector<std::pair<rtc::FakeOperation, Error>> failures;
  std::optional<Error> peer_error;
  std::optional<Error> worker_error;
  std::weak_ptr<ClipboardRequestSender> clipboard_worker;
  int monitor_count = 2;
  bool capture_started_after_offer = false;
  std::promise<stream::CaptureLoopArgs> capture_args;
};

TEST_F(SessionHostTest, BuildsTheSessionInItsOrder) {
  // Installed before the start, because the first line checked below is written at the beginning
  // of the set-up.
  testing::LogCapture log(webrtc_peer_target);
  auto started = start(start_args());
  ASSERT_TRUE(started) << started.error().long_form();
  auto session = *started;
  ASSERT_EQ(peers.size(), 1U);
  auto& peer = peers[0];

  // The configuration.
  EXPECT_EQ(peer->configuration().ice_transport_policy, rtc::IceTransportPolicy::all);
  ASSERT_EQ(peer->configuration().ice_servers.size(), 1U);
  EXPECT_EQ(peer->configuration().ice_servers[0].urls,
            std::vector<std::string>{"stun:192.0.2.1:3478"});
  EXPECT_TRUE(peer->configuration().setting_engine.ip_filter);

  // The video track.
  ASSERT_EQ(peer->video_tracks().size(), 1U);
  const rtc::VideoTrackInit& init = peer->video_tracks()[0]->init();
  EXPECT_EQ(init.codec.mime_type, "video/H264");
  EXPECT_EQ(init.codec.clock_rate, 90000U);
  EXPECT_EQ(init.codec.channels, 0U);
  EXPECT_EQ(init.codec.fmtp_line,
            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f");
  EXPECT_EQ(init.track_id, "kav-desktop");
  EXPECT_EQ(init.stream_id, "kav-stream");

  // The channels, in order.
  std::vector<std::string> labels;
  for (const auto& c : peer->data_channels()) labels.push_back(c->label());
  EXPECT_EQ(labels,
            (std::vector<std::string>{"kav-input", "kav-control", "kav-clipboard", "kav-file"}));

  // The record.
  EXPECT_EQ(session->session_id, "s-1");
  EXPECT_EQ(session->peer_connection, peer);
  // True because start_args approves the clipboard.
  EXPECT_TRUE(session->clipboard_sync->load());
  EXPECT_TRUE(session->peer_alive->load());
  EXPECT_FALSE(session->stop->load());
  ASSERT_TRUE(session->control_channel);
  EXPECT_EQ(session->control_channel->channel->label(), "kav-control");
  ASSERT_TRUE(session->clipboard_channel->value);
  EXPECT_EQ(session->clipboard_channel->value->channel->label(), "kav-clipboard");
  // start_args refuses file transfer, yet the channel is there: the approval does not decide
  // whether it is created.
  ASSERT_TRUE(session->file_channel->value);
  EXPECT_EQ(session->file_channel->value->channel->label(), "kav-file");

  // The offer is the first event on signaling; the candidates follow it.
  ASSERT_TRUE(eventually([&] { return peer->local_description().has_value(); }));
  // The capture loop starts on the pool, so its arguments may arrive after start has returned.
  auto capture = capture_args.get_future();
  ASSERT_EQ(capture.wait_for(2s), std::future_status::ready);
  const stream::CaptureLoopArgs args = capture.get();
  EXPECT_TRUE(capture_started_after_offer);
  EXPECT_EQ(args.video_track, peer->video_tracks()[0]);
  EXPECT_EQ(args.control_channel, session->control_channel->channel);
  // Pointer equality matters here: the loop and the record must share one flag, or a close that
  // raises stop would not reach the loop.
  EXPECT_EQ(args.stop, session->stop);
  EXPECT_EQ(args.sent_fps, session->sent_fps);
  EXPECT_EQ(args.target_bitrate_bps->load(), 1'500'000U);
  EXPECT_EQ(args.target_fps->load(), 30U);
  // Raised from the outset, which is why the keyframe test lowers it before each request.
  EXPECT_TRUE(args.keyframe_requested->load());
  EXPECT_EQ(args.monitors->size(), 2U);

  // The offer was taken by the capture hook's check; the candidate comes after it.
  std::this_thread::sleep_for(50ms);
  // The hook already removed the offer, so index 0 is the second event ever queued. A candidate
  // sent too early would have been taken in the offer's place and failed the flag check above.
  auto events = drain_events(signaling_rx);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].name, "webrtc:ice_candidate");
  EXPECT_EQ(events[0].payload.at("sessionId"), "s-1");
  const auto& candidate = events[0].payload.at("candidate");
  EXPECT_TRUE(candidate.contains("candidate"));
  EXPECT_TRUE(candidate.contains("sdpMid"));
  EXPECT_TRUE(candidate.contains("sdpMLineIndex"));
  EXPECT_TRUE(candidate.contains("usernameFragment"));

  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2U);
  EXPECT_EQ(lines[0], "info Session s-1 approved: starting screen sharing (relay only: false)");
  // Only the prefix is compared, since the elapsed time after it differs from run to run.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("info Offer sent for session s-1 after ");
  }));
  close(session);
}

TEST_F(SessionHostTest, TheOfferPayloadAndRelayPolicy) {
  // Replaces the hook that would consume the offer, so the offer is still first when the queue is
  // drained.
  env.run_capture_loop = [](stream::CaptureLoopArgs) {};
  auto args = start_args("s-2");
  args.relay_only = true;
  // With no servers given, the configuration must stay empty and not fall back to a default one.
  args.ice_servers.clear();
  auto started = start(args);
  ASSERT_TRUE(started);
  EXPECT_EQ(peers[0]->configuration().ice_transport_policy, rtc::IceTransportPolicy::relay);
  EXPECT_TRUE(peers[0]->configuration().ice_servers.empty());
  auto events = drain_events(signaling_rx);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].name, "webrtc:offer");
  EXPECT_EQ(events[0].payload.at("sessionId"), "s-2");
  EXPECT_EQ(events[0].payload.at("sdp").at("type"), "offer");
  // The viewer must receive exactly the text that was set as the local description.
  EXPECT_EQ(events[0].payload.at("sdp").at("sdp"), peers[0]->local_description()->sdp);
  EXPECT_NE(events[0].payload.at("sdp").at("sdp").get<std::string>().find(
                "a=msid:kav-stream kav-desktop"),
            std::string::npos);
  close(*started);
}

TEST_F(SessionHostTest, MessagesOpenWithThisSessionsKeysAndAnswerOnKavControl) {
  monitor_count = 16;
  auto started = start(start_args("s-3"));
  ASSERT_TRUE(started);
  ViewerSealing viewer("s-3", "token-s-3");
  auto control = channel(1);

  // The channel opens: monitors_list with all 16 displays.
  control->emit_open();
  ASSERT_TRUE(eventually([&] { return control->sent().size() == 1; }));
  const std::string sealed_list = control->sent()[0];
  EXPECT_LT(sealed_list.size(), 256U * 1024U);
  auto list = viewer.open("kav-control", sealed_list);
  ASSERT_TRUE(list);
  auto parsed = stream::parse_control_message(*list);
  ASSERT_TRUE(parsed) << parsed.error().long_form();
  const auto& monitors_list = std::get<stream::MonitorsList>(*parsed);
  EXPECT_EQ(monitors_list.monitors, displays(16));
  EXPECT_EQ(monitors_list.active_monitor_index, 0U);
  EXPECT_TRUE(monitors_list.is_elevated);

  // A ping is answered by a pong with the figures.
  control->emit_message({viewer.seal("kav-control", R"({"type":"ping","timestamp":17})"), false});
  ASSERT_TRUE(eventually([&] { return control->sent().size() == 2; }));
  auto pong = viewer.open("kav-control", control->sent()[1]);
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong,
            R"({"type":"pong","timestamp":17,"agentStats":{"fps":0,"bitrateKbps":0,"width":0,)"
            R"("height":0,"codec":"H264","encoderName":"OpenH264"}})");

  // A call signal goes to the record's queue, exactly as sent.
  const std::string call = R"({"type":"call_offer","sdp":"x\"y"})";
  control->emit_message({viewer.seal("kav-control", call), true});
  auto& queue = *(*started)->call_signal_queue;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(queue.mutex);
    return !queue.texts.empty();
  }));
  EXPECT_EQ(queue.take_all(), std::vector<std::string>{call});
  close(*started);
}

TEST_F(SessionHostTest, KeyframeRequestsOfTheViewerReachTheCaptureLoop) {
  auto started = start(start_args());
  ASSERT_TRUE(started);
  auto capture = capture_args.get_future();
  ASSERT_EQ(capture.wait_for(2s), std::future_status::ready);
  // The copy still shares its flags with the session's handlers, so a change on either side is
  // seen by the other.
  const stream::CaptureLoopArgs args = capture.get();
  // No loop runs to consume the flag; left at its starting value of true, the next check would
  // pass without any request.
  args.keyframe_requested->store(false);
  peers[0]->video_tracks()[0]->emit_keyframe_request(rtc::KeyframeRequest::picture_loss);
  ASSERT_TRUE(eventually([&] { return args.keyframe_requested->load(); }));
  args.keyframe_requested->store(false);
  peers[0]->video_tracks()[0]->emit_keyframe_request(rtc::KeyframeRequest::full_intra);
  ASSERT_TRUE(eventually([&] { return args.keyframe_requested->load(); }));

  // Connected raises it too; Failed ends the session through the peer-closed queue.
  args.keyframe_requested->store(false);
  peers[0]->emit_connection_state(rtc::PeerConnectionState::connected);
  ASSERT_TRUE(eventually([&] { return args.keyframe_requested->load(); }));
  peers[0]->emit_connection_state(rtc::PeerConnectionState::failed);
  ASSERT_TRUE(eventually([&] { return (*started)->stop->load(); }));
  // Read without waiting, which relies on peer_alive being lowered before stop is raised.
  EXPECT_FALSE((*started)->peer_alive->load());
  std::optional<std::string> closed;
  // The assignment sits inside the condition because a successful try_recv removes the id from the
  // queue; a second call could not fetch it again.
  ASSERT_TRUE(eventually([&] { return (closed = peer_closed_rx.try_recv()).has_value(); }));
  EXPECT_EQ(*closed, "s-1");
  close(*started);
}

TEST_F(SessionHostTest, CloseReleasesKeysStopsClosesAndLetsEverythingGo) {
  auto started = start(start_args());
  ASSERT_TRUE(started);
  std::shared_ptr<HostSession> session = std::move(*started);
  std::weak_ptr<HostSession> weak = session;
  // The viewer holds Shift and two buttons: the keys go up first, then the buttons in
  // their fixed order, whatever order they went down in.
  platform::FakeSecureDesktop secure;
  auto fake = std::make_unique<platform::FakeInputInjection>();
  platform::FakeInputInjection* input = fake.get();
  {
    std::lock_guard lock(session->input_injector->mutex);
    stream::InputInjector& injector = session->input_injector->injector;
    injector = stream::InputInjector(std::move(fake), secure);
    ASSERT_TRUE(injector.inject_input(stream::MouseButton{0, "right", "down", 0, 0, 1}, {}));
    ASSERT_TRUE(injector.inject_input(stream::KeyEvent{"down", 0xA0, "ShiftLeft", false}, {}));
    ASSERT_TRUE(injector.inject_input(stream::MouseButton{0, "left", "down", 0, 0, 2}, {}));
    input->events.clear();
  }
  EXPECT_FALSE(clipboard_worker.expired());
  // A file in flight: its record, and with it its work file, goes with the close.
  auto file = std::make_shared<IncomingFile>("x.bin", 1, std::make_shared<ReceiveBudget>());
  std::weak_ptr<IncomingFile> weak_file = file;
  session->incoming_transfers->map["t"] = IncomingFileTransfer{"x.bin", "00", 1, true, file};
  file.reset();
  close(session);
  EXPECT_TRUE(weak_file.expired());
  EXPECT_FALSE(session->peer_alive->load());
  EXPECT_TRUE(session->stop->load());
  EXPECT_TRUE(session->input_injector->injector.held_keys().empty());
  EXPECT_TRUE(session->input_injector->injector.held_buttons().empty());
  using platform::KeyInput;
  using platform::MouseInput;
  EXPECT_EQ(input->events, (std::vector<platform::FakeInputInjection::Event>{
                               KeyInput{0xA0, 0x2A, platform::key_up},
                               MouseInput{0, 0, 0, 0xC004},
                               MouseInput{0, 0, 0, 0xC010},
                           }));
  EXPECT_EQ(peers[0]->close_count(), 1);
  // Nothing holds the record but this test; the worker's sender is gone with the handlers.
  session.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(eventually([&] { return clipboard_worker.expired(); }));
  // A message after the end reaches no handler.
  auto control = channel(1);
  const auto sent_before = control->sent().size();
  control->emit_message({"ping", false});
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(control->sent().size(), sent_before);
  // Closing again is harmless.
  close(weak.lock());
}

TEST_F(SessionHostTest, ARecordDroppedFromLiveSessionExpiresWhileThePeerLives) {
  env.run_capture_loop = [](stream::CaptureLoopArgs) {};
  auto started = start(start_args());
  ASSERT_TRUE(started);
  std::weak_ptr<HostSession> weak = *started;
  // Copied out first, because the record that holds it is destroyed by the next line.
  auto release = (*started)->release_handlers;
  // Resets the shared_ptr inside the result, the last strong reference the test has.
  started->reset();
  // The fake peer is still held by the test, its handlers installed: none holds the record.
  EXPECT_TRUE(weak.expired());
  kav::testing::run_and_wait(runtime.get_executor(), [&]() { return peers[0]->close(); });
  release();
}

// One way for the set-up to fail: a refused peer operation, a signaling queue without its
// receiver, or a clipboard worker that does not start. Each case uses one of them, and the
// expected text follows from it.
struct FailureCase {
  const char* name;
  std::optional<rtc::FakeOperation> operation;
  bool close_signaling = false;
  bool fail_worker = false;
};

class SessionHostFailure : public SessionHostTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SessionHostFailure, StopsAndReleasesWhatItStartedAndAnswersTheError) {
  const FailureCase& c = GetParam();
  std::string expected;
  if (c.operation) {
    // Must be filled before start, since make_peer reads the list when it creates the peer.
    failures.push_back({*c.operation, Error("the stack refused")});
    expected = "the stack refused";
  }
  if (c.fail_worker) {
    worker_error = Error("cannot start clipboard worker: Resource temporarily unavailable");
    expected = worker_error->text();
  }
  // Atomic because the hook would write it from a pool thread while the test reads it.
  std::atomic<bool> capture_started{false};
  env.run_capture_loop = [&](stream::CaptureLoopArgs) { capture_started = true; };
  if (c.close_signaling) {
    signaling_rx = Receiver<std::string>();  // the receiver is gone
    expected = "Signaling outbound channel closed: channel closed";
  }
  auto started = start(start_args());
  ASSERT_FALSE(started);
  // The caller must get the original error, not one that arose while the set-up was being undone.
  EXPECT_EQ(started.error().long_form(), expected);
  ASSERT_EQ(peers.size(), 1U);
  EXPECT_EQ(peers[0]->close_count(), 1);
  // Also holds when the set-up failed before the worker was started, as an empty weak_ptr counts
  // as expired.
  EXPECT_TRUE(eventually([&] { return clipboard_worker.expired(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(capture_started.load());
  // No handler is left on a channel that exists.
  for (const auto& ch : peers[0]->data_channels()) {
    // Counts are compared per channel. In the track case the set-up ends before the channels are
    // made, so this loop has nothing to visit.
    const auto before = ch->sent().size();
    ch->emit_open();
    ch->emit_message({"x", false});
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ch->sent().size(), before) << ch->label();
  }
}

// The name field becomes the test's suffix. The positional flags are close_signaling and then
// fail_worker, so "worker" has to spell out false for the first.
INSTANTIATE_TEST_SUITE_P(
    EachStep, SessionHostFailure,
    ::testing::Values(FailureCase{"track", rtc::FakeOperation::add_video_track},
                      FailureCase{"channel", rtc::FakeOperation::create_data_channel},
                      FailureCase{"offer", rtc::FakeOperation::create_offer},
                      FailureCase{"local", rtc::FakeOperation::set_local_description},
                      FailureCase{"queue", std::nullopt, true},
                      FailureCase{"worker", std::nullopt, false, true}),
    [](const ::testing::TestParamInfo<FailureCase>& param_info) { return param_info.param.name; });

TEST_F(SessionHostTest, APeerThatCannotBeCreatedAnswersTheStacksError) {
  // Without a peer there is nothing to stop or close; only the error has to come through
  // unchanged.
  peer_error = Error("webrtcbin is missing");
  auto started = start(start_args());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().long_form(), "webrtcbin is missing");
}

TEST_F(SessionHostTest, ASecondSessionsKeysReplaceTheFirsts) {
  // Two sessions start here, and the default hook could set its promise for only one of them.
  env.run_capture_loop = [](stream::CaptureLoopArgs) {};
  auto first = start(start_args("s-a"));
  ASSERT_TRUE(first);
  close(*first);
  auto second = start(start_args("s-b"));
  ASSERT_TRUE(second);
  ViewerSealing old_viewer("s-a", "token-s-a");
  ViewerSealing new_viewer("s-b", "token-s-b");
  // Belongs to the second session, as channel looks in the newest peer.
  auto control = channel(1);
  control->emit_open();
  ASSERT_TRUE(eventually([&] { return control->sent().size() == 1; }));
  // Both viewers try the same message, so only their keys can make the difference.
  EXPECT_FALSE(old_viewer.open("kav-control", control->sent()[0]));
  EXPECT_TRUE(new_viewer.open("kav-control", control->sent()[0]));
  close(*second);
}

}  // namespace
}  // namespace kav::session
