/*
 * Drives real GStreamer peer connections against each other in one process and checks what a
 * caller can observe: states, candidates, messages, video, statistics, errors and closing. A
 * fixture owns the network namespace, the runtime and the connections, and its tests share one
 * path: make the sides, install handlers, relay candidates both ways where two sides must connect,
 * run the negotiation, then poll what the handlers recorded. Polling is needed because handlers
 * run on the runtime's executor, not on the test's thread. Handlers and relays go in before
 * negotiation, and connections are closed before the runtime is destroyed. The message size rules
 * are also tested as plain functions, without the fixture.
 */
#include "rtc/peer_connection_gst.h"

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <gmock/gmock.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "rtc/sdp_gst.h"
#include "rtc/testing/h264_testing.h"
#include "rtc/testing/netns_testing.h"
#include "rtc/testing/peer_side_testing.h"
#include "rtc/testing/rtc_testing.h"

namespace kav::rtc {
namespace {

using namespace std::chrono_literals;
using testing::CandidateRelay;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::large_text;
using testing::Side;
using testing::test_configuration;
using testing::wait_until;

// Counts what one GStreamer debug category logs at warning level while the counter lives.
class GstWarningCounter {
 public:
  // The threshold has to be raised first, because GStreamer drops a message below its category's
  // threshold before log functions see it. `this` is the callback's user data and also the key by
  // which the destructor removes it.
  GstWarningCounter(std::string category, std::string text)
      : category_(std::move(category)), text_(std::move(text)) {
    gst_debug_set_threshold_for_name(category_.c_str(), GST_LEVEL_WARNING);
    gst_debug_add_log_function(&on_record, this, nullptr);
  }
  // Removes the callback before the strings it reads are destroyed. Unsetting the threshold
  // returns the category to the default one, not to a value set by name earlier, so two counters
  // on one category should not overlap.
  ~GstWarningCounter() {
    gst_debug_remove_log_function_by_data(this);
    gst_debug_unset_threshold_for_name(category_.c_str());
  }
  // The registered callback holds this object's address, and a copy's destructor would unset the
  // threshold while the first counter still needs it.
  GstWarningCounter(const GstWarningCounter&) = delete;
  GstWarningCounter& operator=(const GstWarningCounter&) = delete;
  int count() const { return count_; }

 private:
  // Called on whichever thread logs, so it only reads the two strings, which stay unchanged after
  // construction, and counts through an atomic.
  static void on_record(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*,
                        gint, GObject*, GstDebugMessage* message, gpointer data) {
    auto* self = static_cast<GstWarningCounter*>(data);
    // A log function receives messages of every category, so the filter is here. The level must
    // match exactly: an error in the same category is not counted. The name is compared by
    // content, as one side is a std::string.
    if (level != GST_LEVEL_WARNING || gst_debug_category_get_name(category) != self->category_) {
      return;
    }
    const gchar* text = gst_debug_message_get(message);
    if (text && std::string_view(text).find(self->text_) != std::string_view::npos) ++self->count_;
  }

  std::string category_;
  std::string text_;
  std::atomic<int> count_{0};
};

// Gives each test its own namespace pair, runtime and set of connections. The tests need root and
// are skipped without it.
class RtcGst : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::running_as_root()) GTEST_SKIP() << "needs root for its network namespace";
    auto pair = testing::NetnsPair::create(/*shared=*/true);
    ASSERT_TRUE(pair.has_value()) << pair.error().long_form();
    net_ = std::move(*pair);
    ASSERT_TRUE(net_->enter_a().has_value());
    // Created after the namespace is entered: on Linux a new thread inherits the network namespace
    // of the thread that creates it, so worker threads started earlier would stay outside.
    runtime_ = std::make_unique<testing::TestRuntime>(2);
  }
  // Also runs after SetUp has skipped or failed. The runtime may then be null, but no side exists,
  // so the loop never touches it. Closing needs a running executor, hence sides first, runtime
  // next, namespace last. A connection that its test already closed is closed a second time here.
  void TearDown() override {
    for (auto& side : sides_) {
      if (side->pc) runtime_->run(side->pc->close());
      side->release();
    }
    sides_.clear();
    runtime_.reset();
    net_.reset();
  }

  // The returned reference survives later calls, since the vector holds pointers and growing it
  // does not move a Side. A failed creation is recorded with EXPECT, because ASSERT cannot be used
  // in a function that returns a value; `pc` then stays null, so tests check it before use.
  Side& make(GstSettings settings = {}) {
    auto& side = *sides_.emplace_back(std::make_unique<Side>());
    auto pc = create_gst_peer_connection(runtime_->executor(), test_configuration(), settings);
    EXPECT_TRUE(pc.has_value()) << pc.error().long_form();
    if (pc) side.pc = *pc;
    return side;
  }

  // Declared so that implicit destruction, which runs in reverse, follows the same order as
  // TearDown.
  std::unique_ptr<testing::NetnsPair> net_;
  std::unique_ptr<testing::TestRuntime> runtime_;
  std::vector<std::unique_ptr<Side>> sides_;
};

TEST_F(RtcGst, OffererAndAnswererCarryVideoMessagesRequestsAndStates) {
  Side& host = make();
  Side& viewer = make();
  ASSERT_TRUE(host.pc && viewer.pc);
  // The send path joins the pipeline while it plays: its RTP session must still be given
  // the pipeline's latency, or it warns about every packet it sends.
  GstWarningCounter untimed("rtpsession", "without knowing configured latency");
  // Recording starts before negotiation because the waits below search the recorded history. A
  // state that came and went between two polls is still found.
  host.record_states();
  viewer.record_states();
  viewer.accept_remote();

  auto track = host.pc->add_video_track({{"video/H264", 90000, 0,
                                          "level-asymmetry-allowed=1;packetization-mode=1;"
                                          "profile-level-id=42001f"},
                                         "kav-desktop",
                                         "kav-stream"});
  ASSERT_TRUE(track.has_value()) << track.error().long_form();
  (*track)->set_on_keyframe_request([&host](KeyframeRequest r) { host.keyframe_requests.add(r); });
  const std::vector<std::string> labels{"kav-input", "kav-control", "kav-clipboard", "kav-file"};
  for (const auto& label : labels) {
    auto channel = host.pc->create_data_channel(label);
    ASSERT_TRUE(channel.has_value()) << channel.error().long_form();
    host.watch(*channel);
  }

  // Installed before negotiating, since candidates may start to arrive as soon as a local
  // description is set.
  auto to_viewer = CandidateRelay::install(runtime_->executor(), *host.pc, viewer.pc);
  auto to_host = CandidateRelay::install(runtime_->executor(), *viewer.pc, host.pc);
  auto negotiated = runtime_->run(testing::negotiate(host.pc, viewer.pc, to_viewer, to_host));
  // Two layers are checked: the outer value says that the runtime delivered a result, the inner
  // one is the outcome of the negotiation itself.
  ASSERT_TRUE(negotiated.has_value());
  ASSERT_TRUE(negotiated->has_value()) << negotiated->error().long_form();

  ASSERT_TRUE(wait_until([&] { return host.states.contains(PeerConnectionState::connected); }));
  ASSERT_TRUE(wait_until([&] { return viewer.states.contains(PeerConnectionState::connected); }));
  EXPECT_EQ(host.pc->connection_state(), PeerConnectionState::connected);
  // Waited for separately, as having seen the connected state does not prove that the selected
  // pair has been recorded too.
  ASSERT_TRUE(wait_until([&] { return host.pairs.size() > 0; }));
  const CandidatePair selected = host.pairs.get().front();
  EXPECT_THAT(format_candidate(selected.local), HasSubstr("udp host 10.77.0."));
  EXPECT_THAT(selected.remote.address, HasSubstr("10.77.0."));

  // Only the namespace's own addresses are offered, one by one, then the end.
  EXPECT_TRUE(wait_until([&] { return to_viewer->gathering_complete(); }));
  ASSERT_FALSE(to_viewer->seen().empty());
  for (const auto& candidate : to_viewer->seen()) {
    EXPECT_THAT(candidate.candidate, HasSubstr(" 10.77.0.")) << candidate.candidate;
    EXPECT_THAT(candidate.candidate, ::testing::StartsWith("candidate:"));
    EXPECT_THAT(candidate.candidate, ::testing::Not(HasSubstr(" tcp ")));
    // Index 0 is required of each candidate although the offer holds video as well as data
    // channels, which fits both sharing the first section's transport.
    EXPECT_EQ(candidate.sdp_mline_index, 0);
    EXPECT_TRUE(candidate.sdp_mid.has_value());
    EXPECT_TRUE(candidate.username_fragment.has_value());
  }

  // The local description carries the candidates gathered so far.
  auto described = host.pc->local_description();
  ASSERT_TRUE(described.has_value());
  EXPECT_EQ(described->type, SdpType::offer);
  EXPECT_THAT(described->sdp, HasSubstr("a=candidate:"));
  // The track's own ids, not webrtcbin's, and the stack took the description with them.
  EXPECT_THAT(described->sdp, HasSubstr("\r\na=msid:kav-stream kav-desktop\r\n"));

  // Every channel carries messages both ways, in order.
  ASSERT_TRUE(wait_until([&] {
    return std::all_of(labels.begin(), labels.end(), [&](const std::string& label) {
      // The channel is null until the peer's announcement arrives, so the pointer is tested before
      // its state.
      auto channel = viewer.channel(label);
      return channel && channel->state() == DataChannelState::open && viewer.opened.contains(label);
    });
  }));
  for (const auto& label : labels) {
    for (const char* text : {"h1", "h2", "h3"}) {
      ASSERT_TRUE(host.channel(label)->send(text).has_value());
    }
    auto back = viewer.channel(label);
    ASSERT_NE(back, nullptr) << label;
    ASSERT_TRUE(back->send("v1").has_value());
    ASSERT_TRUE(back->send("v2").has_value());
  }
  // Four labels with three messages each make 12 at the viewer, and with two each make 8 at the
  // host. Order is checked per label only, because separate channels give no order among
  // themselves.
  ASSERT_TRUE(
      wait_until([&] { return viewer.received.size() == 12 && host.received.size() == 8; }));
  for (const auto& label : labels) {
    EXPECT_THAT(viewer.received_on(label), ElementsAre("h1", "h2", "h3")) << label;
    EXPECT_THAT(host.received_on(label), ElementsAre("v1", "v2")) << label;
  }

  // A large message fills the channel's buffer; the low-threshold signal follows.
  std::atomic<int> low{0};
  auto file = host.channel("kav-file");
  // Threshold and handler are set before the first send, so a buffer that drains quickly cannot
  // cross the threshold unnoticed. The 16 chunks of 16384 bytes add up to 262144 bytes, yet each
  // one is well below the limit for a single message.
  file->set_buffered_amount_low_threshold(1024);
  file->set_on_buffered_amount_low([&low] { ++low; });
  const std::string chunk(16 * 1024, 'x');
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(file->send(chunk).has_value());
  // What is still buffered right after the sends depends on how fast the link drains it
  // (on an idle loopback it can be nothing already). The low signal comes only when the
  // amount falls from the threshold or above to below it, so it shows the buffer filled.
  EXPECT_LE(file->buffered_amount(), 16u * chunk.size());
  EXPECT_TRUE(wait_until([&] { return low > 0; }));
  // Counts only messages equal to the chunk, because this channel's history already starts with
  // "h1", "h2" and "h3". When all chunks are in, 16 of its 19 entries match.
  const auto chunks_arrived = [&] {
    const auto all = viewer.received_on("kav-file");
    return std::count(all.begin(), all.end(), chunk);
  };
  EXPECT_TRUE(wait_until([&] { return chunks_arrived() == 16; })) << chunks_arrived();

  // Video: access units written on one side decode on the other.
  const auto units = testing::encode_test_pattern(320, 240, 60, 30);
  // Replays the units in a loop at about 30 per second, so the wait for decoded frames does not
  // depend on the length of the pattern. `units` must not be empty, as its size is the divisor. If
  // an ASSERT returns early, the jthread's destructor requests the stop and joins before the
  // captured locals go away.
  std::jthread feeder([&](std::stop_token stop) {
    for (std::size_t i = 0; !stop.stop_requested(); i = (i + 1) % units.size()) {
      (void)(*track)->write_sample(units[i], 33ms);
      std::this_thread::sleep_for(33ms);
    }
  });
  EXPECT_TRUE(wait_until([&] { return viewer.decoded >= 10; })) << viewer.decoded;
  EXPECT_GT(viewer.packets.load(), 0);
  // Zero warnings mean something only at this point, after packets are known to have reached the
  // viewer.
  EXPECT_EQ(untimed.count(), 0);
  auto remote = viewer.remote_track();
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->kind(), TrackKind::video);
  EXPECT_NE(remote->ssrc(), 0u);
  // Goes against the direction of the video: asked on the viewer's received track, it must surface
  // in the handler set on the host's sending track.
  ASSERT_TRUE(remote->request_keyframe(KeyframeRequest::picture_loss).has_value());
  EXPECT_TRUE(
      wait_until([&] { return host.keyframe_requests.contains(KeyframeRequest::picture_loss); }));

  // Statistics name the pair in use.
  auto stats = runtime_->run(viewer.pc->get_stats());
  ASSERT_TRUE(stats.has_value() && stats->has_value());
  const StatsReport& report = **stats;
  // Points into the report held by `stats`, which must therefore outlive it. The loop has no
  // break, so if several pairs were nominated the last would be taken.
  const CandidatePairStats* nominated = nullptr;
  for (const auto& pair : report.candidate_pairs) {
    if (pair.nominated) nominated = &pair;
  }
  ASSERT_NE(nominated, nullptr);
  const CandidateStats* local = report.find_candidate(nominated->local_candidate_id);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->type, CandidateType::host);
  EXPECT_NE(report.find_candidate(nominated->remote_candidate_id), nullptr);
  // Stopped before the close, so that the feeder is not writing samples while the connection goes
  // down and the late write below is the only one tested.
  feeder.request_stop();
  feeder.join();

  // Closing reports the closed state and ends the channels; nothing runs afterwards.
  ASSERT_TRUE(runtime_->run(host.pc->close()));
  // Read without waiting, which demands that close finishes only after the closed state and the
  // channels' end have been delivered. The size comparison after 200 ms then shows that no further
  // state came in.
  EXPECT_EQ(host.states.get().back(), PeerConnectionState::closed);
  EXPECT_TRUE(host.closed_channels.contains("kav-control"));
  EXPECT_FALSE(host.channel("kav-input")->send("late").has_value());
  EXPECT_FALSE((*track)->write_sample(units[0], 33ms).has_value());
  const auto states_after_close = host.states.size();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(host.states.size(), states_after_close);
}

TEST_F(RtcGst, DataChannelsAnnounceWhatTheyTakeAndRefuseWhatTheyCannotSendWhole) {
  Side& host = make();
  Side& viewer = make();
  ASSERT_TRUE(host.pc && viewer.pc);
  viewer.accept_remote();
  auto created = host.pc->create_data_channel("kav-clipboard");
  ASSERT_TRUE(created.has_value());
  host.watch(*created);
  auto to_viewer = CandidateRelay::install(runtime_->executor(), *host.pc, viewer.pc);
  auto to_host = CandidateRelay::install(runtime_->executor(), *viewer.pc, host.pc);
  auto negotiated = runtime_->run(testing::negotiate(host.pc, viewer.pc, to_viewer, to_host));
  ASSERT_TRUE(negotiated && negotiated->has_value());
  // The offer and the answer announce the size our side takes whole.
  for (Side* side : {&host, &viewer}) {
    auto described = side->pc->local_description();
    ASSERT_TRUE(described.has_value());
    EXPECT_THAT(described->sdp, HasSubstr("a=max-message-size:65536\r\n"));
    // 262144 is the ceiling on our own sends, as the size test below shows. It must not be
    // announced as what we accept.
    EXPECT_THAT(described->sdp, ::testing::Not(HasSubstr("a=max-message-size:262144")));
  }
  ASSERT_TRUE(wait_until([&] {
    auto channel = viewer.channel("kav-clipboard");
    return channel && channel->state() == DataChannelState::open;
  }));
  auto ours = host.channel("kav-clipboard");
  auto theirs = viewer.channel("kav-clipboard");
  // Exactly the announced size must still pass; the refusal below starts one byte higher.
  ASSERT_TRUE(ours->send(large_text(65536)).has_value());
  ASSERT_TRUE(theirs->send(large_text(65536)).has_value());
  ASSERT_TRUE(wait_until([&] {
    return !viewer.received_on("kav-clipboard").empty() &&
           !host.received_on("kav-clipboard").empty();
  }));
  // Comparing the first message with the whole text also proves that it arrived in one piece.
  // EXPECT_TRUE keeps two 64 KiB texts out of the output on a mismatch.
  EXPECT_TRUE(viewer.received_on("kav-clipboard").front() == large_text(65536));
  EXPECT_TRUE(host.received_on("kav-clipboard").front() == large_text(65536));
  // One byte more than the peer announced is refused before it reaches the stack (which
  // would hand it over in pieces), and the channel stays open.
  for (const auto& channel : {ours, theirs}) {
    auto refused = channel->send(large_text(65537));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(),
              "a message of 65537 bytes is larger than the 65536 bytes a data channel carries");
    EXPECT_EQ(channel->state(), DataChannelState::open);
  }
  // A text holding a NUL is refused rather than sent cut at the NUL.
  using namespace std::string_literals;
  // The `s` suffix keeps all 12 characters. Built from a plain literal, the string would end at
  // the NUL and hold just "before", which is a valid text.
  auto cut = ours->send("before\0after"s);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().text(), "a text holding a NUL cannot be sent whole on a data channel");
  ASSERT_TRUE(ours->send("after").has_value());
  EXPECT_TRUE(wait_until([&] {
    const auto all = viewer.received_on("kav-clipboard");
    // A count of exactly 2, the large text and "after", shows that neither refused message reached
    // the viewer, not even in part.
    return all.size() == 2 && all.back() == "after";
  }));
}

// What a peer announces holds our sends; Chromium's answers announce nothing.
TEST(RtcSdp, PeerMessageSizeComesFromTheDataChannelLine) {
  // The video section carries a decoy of 1000. A parser that takes the first max-message-size in
  // the text, whatever its section, would fail every case here built on this head.
  const std::string head =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=max-message-size:1000\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n";
  // A usable value is returned as announced, even 1073741823, which is above our own ceiling.
  // Zero, which in SDP means no limit, falls back to `max_message_size`, as do a missing
  // attribute, a value that is no number and text that does not parse.
  const std::pair<std::string, std::size_t> cases[] = {
      {head + "a=max-message-size:65536\r\n", 65536},
      {head + "a=max-message-size:1073741823\r\n", 1073741823},
      {head + "a=max-message-size:0\r\n", max_message_size},
      {head, max_message_size},
      {head + "a=max-message-size:lots\r\n", max_message_size},
      {"not sdp", max_message_size},
  };
  for (const auto& [sdp, size] : cases) EXPECT_EQ(peer_max_message_size(sdp), size) << sdp;
  EXPECT_TRUE(check_message_size(65536, 65536).has_value());
  EXPECT_EQ(check_message_size(65537, 65536).error().text(),
            "a message of 65537 bytes is larger than the 65536 bytes a data channel carries");
  // Here the ceiling is applied: the smaller of 1073741823 and 262144 counts, so 300000 bytes are
  // refused and the message names 262144.
  EXPECT_EQ(check_message_size(300000, 1073741823).error().text(),
            "a message of 300000 bytes is larger than the 262144 bytes a data channel carries");
}

TEST_F(RtcGst, ConnectionThatReceivesNothingIsReportedFailed) {
  GstSettings quick;
  // With a check every 100 ms, silence should be noticed soon after 1.5 s instead of the default
  // 15 s. The 20 s wait below leaves a wide margin for slow machines.
  quick.liveness_timeout = 1500ms;
  quick.liveness_period = 100ms;
  Side& a = make(quick);
  Side& b = make(quick);
  ASSERT_TRUE(a.pc && b.pc);
  a.record_states();
  // Data channels alone: once they are open nothing more is sent, as when the peer is gone.
  ASSERT_TRUE(a.pc->create_data_channel("kav-control").has_value());
  auto to_b = CandidateRelay::install(runtime_->executor(), *a.pc, b.pc);
  auto to_a = CandidateRelay::install(runtime_->executor(), *b.pc, a.pc);
  auto negotiated = runtime_->run(testing::negotiate(a.pc, b.pc, to_b, to_a));
  ASSERT_TRUE(negotiated && negotiated->has_value());
  // Connected has to be seen first, otherwise a negotiation that never succeeded could pass for a
  // lost peer. `b` stays open throughout, so it is silence that is tested, not a close by the
  // peer.
  ASSERT_TRUE(wait_until([&] { return a.states.contains(PeerConnectionState::connected); }));
  ASSERT_TRUE(wait_until([&] { return a.states.contains(PeerConnectionState::failed); }, 20s));
  EXPECT_EQ(a.pc->connection_state(), PeerConnectionState::failed);
  EXPECT_TRUE(a.ice_states.contains(IceConnectionState::failed));
}

// Whichever of two concurrent closes returns first, the connection's handlers are gone
// by then (their captures released), as the interface promises for every close.
TEST_F(RtcGst, ConcurrentClosesReturnOnlyWhenNoHandlerIsLeft) {
  // The outcome depends on how the two closes interleave, so the race is run three times, each on
  // a new connection.
  for (int round = 0; round < 3; ++round) {
    auto pc = make().pc;
    ASSERT_TRUE(pc);
    ASSERT_TRUE(pc->create_data_channel("kav-control").has_value());
    auto token = std::make_shared<int>(0);
    // Once `token` is reset, the handler's capture holds the only strong reference. The weak
    // pointer thus expires exactly when the handler has been destroyed.
    std::weak_ptr<int> watched = token;
    pc->set_on_connection_state([token](PeerConnectionState) {});
    token.reset();
    std::atomic<int> returned{0};
    std::atomic<int> returned_with_handler{0};
    std::vector<std::future<void>> closes;
    for (int i = 0; i < 2; ++i) {
      // The lambda is passed uncalled, so co_spawn keeps it, and with it the captures, alive while
      // the coroutine is suspended. The counters are atomic because the two coroutines may run on
      // different threads.
      closes.push_back(boost::asio::co_spawn(
          runtime_->executor(),
          [pc, watched, &returned, &returned_with_handler]() -> asio::awaitable<void> {
            co_await pc->close();
            // Checked directly after this close returns, so the earlier of the two is tested as
            // well and cannot rely on the later one to finish the cleanup.
            if (!watched.expired()) ++returned_with_handler;
            ++returned;
          },
          boost::asio::use_future));
    }
    // Ten seconds exceed the default close timeout of five, so a close that has to give up on the
    // stack still completes within the wait.
    for (auto& close : closes) ASSERT_EQ(close.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(returned, 2);
    EXPECT_EQ(returned_with_handler, 0) << "round " << round;
  }
}

TEST_F(RtcGst, SignalingErrorsAreReportedAsValues) {
  auto pc = make().pc;
  ASSERT_TRUE(pc);
  // The lambda is called at once and captures by reference. Its temporary closure lasts until the
  // end of the full expression, which covers the whole call to run.
  auto outcome = runtime_->run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> errors;
    // The candidate is well formed, so the refusal must come from the missing remote description
    // and not from parsing.
    IceCandidateInit candidate{"candidate:1 1 udp 1 10.77.0.2 5000 typ host", "0", 0, std::nullopt};
    auto added = co_await pc->add_ice_candidate(candidate);
    errors.push_back(added ? "" : added.error().text());
    auto answer = co_await pc->create_answer();
    errors.push_back(answer ? "" : answer.error().text());
    SessionDescription garbage{SdpType::offer, "not sdp"};
    auto set = co_await pc->set_remote_description(garbage);
    errors.push_back(set ? "" : set.error().text());
    co_return errors;
  }());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ((*outcome)[0], "remote description is not set");
  EXPECT_NE((*outcome)[1], "");
  EXPECT_NE((*outcome)[2], "");
  // A rejected description must leave nothing behind, otherwise later candidates would be accepted
  // against it.
  EXPECT_FALSE(pc->has_remote_description());
  EXPECT_FALSE(pc->local_description().has_value());
}

}  // namespace
}  // namespace kav::rtc
