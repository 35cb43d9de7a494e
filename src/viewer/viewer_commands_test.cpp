/*
 * Runs the viewer and call rows through a scripted shell, as the page would call them, with fake
 * peer connections in place of the network. The fixture makes the services hand out fakes and
 * keeps each one, so that a test can emit tracks, channels and states on it and then check
 * answers, events, log lines and what reached the fake. Calls block until they are answered, while
 * events and decoding happen on other threads, so tests poll for those instead of checking once.
 * Several tests depend on the shortened times set in SetUp.
 */
#include "viewer/viewer_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "peer/ice_log.h"
#include "rtc/fake_peer_connection.h"
#include "rtc/testing/h264_testing.h"
#include "support/command_shell_testing.h"
#include "support/log_capture.h"
#include "viewer/call_commands.h"
#include "viewer/viewer_decoder.h"

namespace kav::viewer {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the probe at least once and then about every 5 ms until it holds or the limit has passed.
// The limit is checked only between probes, so a probe that blocks, such as a viewer_next_frame
// call, can make the wait longer.
template <class F>
bool eventually(F probe, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!probe()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Reads a little-endian number: the bytes 40 01 00 00 (hex) give 0x140, which is 320. The last
// byte is widened before its shift, because a value of 0x80 or more shifted by 24 does not fit a
// signed int. The caller makes sure that four bytes are there.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) |
         (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

// Each test gets its own table, registries and shell. A test may change `refuse_peers_` between
// calls, since the peer factory reads it anew at each create.
class ViewerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stands in for the real connection factory and keeps a reference to each fake, so a test can
    // still inspect a peer after its viewer was closed or replaced.
    services_.make_peer =
        [this](boost::asio::any_io_executor executor,
               rtc::Configuration configuration) -> Result<std::shared_ptr<rtc::PeerConnection>> {
      // A create may build its peer on a thread other than the test's, hence the lock around the
      // list.
      std::lock_guard lock(mutex_);
      // Refuses before anything is recorded, so a failed create leaves `peers_` as it was.
      if (refuse_peers_) return fail("no peer connection today");
      auto peer = rtc::FakePeerConnection::create(std::move(executor), std::move(configuration));
      peers_.push_back(peer);
      return std::shared_ptr<rtc::PeerConnection>(peer);
    };
    // The times are chosen for the tests: short reads and log periods keep them quick, while the
    // frame wait of 1 s is longer than the default, so that a poll ended by a picture or a close
    // can be told from one that ran out.
    services_.settings.read_timeout = 20ms;
    services_.settings.keyframe_interval = 300ms;
    services_.settings.next_frame_wait = 1s;
    services_.settings.decode_error_log_period = decode_error_period;
    auto table = std::make_shared<app::CommandTable>();
    // The services are copied into the table here; changing `services_` later in a test has no
    // effect on the rows.
    add_viewer_command_rows(*table, services_);
    add_call_command_rows(*table);
    runner_.start(table, [](platform::Builder& builder) {
      builder.manage(std::make_shared<ViewerRegistry>()).manage(std::make_shared<CallRegistry>());
    });
    shell_ = runner_.shell();
  }

  void TearDown() override {
    // The tests create only ids 0 and 1, so four closes cover them. Closing an id without a viewer
    // answers null and does no harm.
    for (int i = 0; i < 4; ++i)
      call("viewer_close", R"({"viewerId":")" + std::to_string(i) + "\"}");
    runner_.stop();
    EXPECT_EQ(shell_->extra_answers(), 0);
  }

  platform::Answer call(const std::string& command, const std::string& args = "{}") {
    return runner_.call(command, args);
  }

  // For calls that have to be waiting while the test does something else. The strings are copied
  // into the task, as the caller's may be temporaries. A future from std::async blocks in its
  // destructor until the call has been answered.
  std::future<platform::Answer> call_async(const std::string& command, const std::string& args) {
    return std::async(std::launch::async, [this, command, args] { return call(command, args); });
  }

  // Creates viewer `id` whose events go to channel 10 + id.
  std::shared_ptr<rtc::FakePeerConnection> create(
      int id, const std::string& options = R"({"iceServers":[]})") {
    // Doubled braces are literal ones for fmt. The line break inside the raw string falls between
    // two JSON members, where it is plain whitespace.
    const auto answer = call("viewer_create", fmt::format(R"({{"viewerId":"{}","options":{},
        "onEvent":"__CHANNEL__:{}"}})",
                                                          id, options, 10 + id));
    EXPECT_EQ(answer, platform::Answer::null()) << answer.text;
    std::lock_guard lock(mutex_);
    // The newest peer is the one just built, also when the create replaced a viewer of the same
    // id.
    return peers_.empty() ? nullptr : peers_.back();
  }

  // Keeps the order of delivery and returns what has arrived so far, without waiting.
  std::vector<std::string> events(int id) const {
    std::vector<std::string> out;
    for (const auto& d : shell_->deliveries()) {
      if (d.channel == static_cast<std::uint64_t>(10 + id)) out.push_back(d.json_text);
    }
    return out;
  }

  // Waits for an exact text, so the order of the keys and the null members are part of what is
  // checked. It does not consume events: one that arrived earlier matches too.
  bool has_event(int id, const std::string& json) const {
    return eventually([&] {
      auto all = events(id);
      return std::find(all.begin(), all.end(), json) != all.end();
    });
  }

  // Shared by SetUp and the log tests, which derive their sleeps and their upper bound from it.
  static constexpr auto decode_error_period = 300ms;
  ViewerServices services_;
  std::mutex mutex_;
  bool refuse_peers_ = false;
  std::vector<std::shared_ptr<rtc::FakePeerConnection>> peers_;
  app::testing::CommandShell runner_;
  platform::ScriptedShell* shell_ = nullptr;
};

// The options hold things the reader has to pass over: a number among the urls, a null username
// and an unknown key. One server with one url must be left.
TEST_F(ViewerCommands, CreateBuildsAnAnsweringPeerWithThePolicyAndTheServers) {
  auto peer = create(0, R"({"iceServers":[{"urls":["stun:s.example:3478",5],"username":null}],
                           "forceRelay":true,"other":1})");
  ASSERT_TRUE(peer);
  const rtc::Configuration& config = peer->configuration();
  ASSERT_EQ(config.ice_servers.size(), 1u);
  EXPECT_THAT(config.ice_servers[0].urls, ElementsAre("stun:s.example:3478"));
  EXPECT_EQ(config.ice_transport_policy, rtc::IceTransportPolicy::relay);
  ASSERT_TRUE(config.setting_engine.ip_filter);
  // The address filter has to turn away loopback addresses.
  EXPECT_FALSE(config.setting_engine.ip_filter(boost::asio::ip::make_address("127.0.0.1")));

  // Without "forceRelay" the policy is `all`, so relaying is not the default.
  create(1);
  EXPECT_EQ(peers_.back()->configuration().ice_transport_policy, rtc::IceTransportPolicy::all);
}

// Each case has one fault: a null forceRelay, no iceServers, a repeated key, a username that is a
// number, an onEvent that is no channel, and a viewerId that is no text.
TEST_F(ViewerCommands, UnreadableArgumentsAreRefusedBeforeAnyPeerIsBuilt) {
  const std::string cases[] = {
      R"({"viewerId":"0","options":{"iceServers":[],"forceRelay":null},"onEvent":"__CHANNEL__:1"})",
      R"({"viewerId":"0","options":{},"onEvent":"__CHANNEL__:1"})",
      R"({"viewerId":"0","options":{"iceServers":[],"iceServers":[]},"onEvent":"__CHANNEL__:1"})",
      R"({"viewerId":"0","options":{"iceServers":[{"urls":"x","username":5}]},"onEvent":"__CHANNEL__:1"})",
      R"({"viewerId":"0","options":{"iceServers":[]},"onEvent":7})",
      R"({"viewerId":0,"options":{"iceServers":[]},"onEvent":"__CHANNEL__:1"})",
  };
  for (const auto& args : cases) {
    const auto answer = call("viewer_create", args);
    EXPECT_EQ(answer.kind, platform::Answer::Kind::error) << args;
    EXPECT_THAT(answer.text, HasSubstr("invalid args")) << args;
  }
  // Refused while the arguments were being read, so the factory was not reached by any of the
  // cases.
  EXPECT_TRUE(peers_.empty());
}

// The new peer has to be built before the old viewer is given up. When building fails, the old
// connection is not closed and the id still answers commands.
TEST_F(ViewerCommands, AFailedCreateLeavesTheViewerOfThatIdRunning) {
  auto first = create(0);
  refuse_peers_ = true;
  const auto answer = call(
      "viewer_create", R"({"viewerId":"0","options":{"iceServers":[]},"onEvent":"__CHANNEL__:1"})");
  EXPECT_EQ(answer, platform::Answer::error("no peer connection today"));
  EXPECT_EQ(first->close_count(), 0);
  EXPECT_EQ(call("viewer_request_keyframe", R"({"viewerId":"0"})"), platform::Answer::null());
}

TEST_F(ViewerCommands, ReplacingAViewerClosesTheOldOneBeforeItAnswers) {
  auto first = create(0);
  auto second = create(0);
  // Checked once, without polling: the create may answer only after the old connection was closed.
  EXPECT_EQ(first->close_count(), 1);
  EXPECT_EQ(second->close_count(), 0);
  EXPECT_EQ(call("viewer_close", R"({"viewerId":"0"})"), platform::Answer::null());
  EXPECT_EQ(second->close_count(), 1);
  // A second close of the same id is answered like the first.
  EXPECT_EQ(call("viewer_close", R"({"viewerId":"0"})"), platform::Answer::null());
}

TEST_F(ViewerCommands, EveryCommandOfAnUnknownViewerSaysSo) {
  // The viewer existed and was closed, so this also shows that the registry forgets it.
  create(0);
  call("viewer_close", R"({"viewerId":"0"})");
  // The other arguments are all readable. They are read before the lookup, so a faulty one would
  // be reported in place of the missing viewer.
  const std::pair<const char*, const char*> commands[] = {
      {"viewer_request_keyframe", R"({"viewerId":"0"})"},
      {"viewer_next_frame", R"({"viewerId":"0","after":0})"},
      {"viewer_set_remote_description",
       R"({"viewerId":"0","description":{"type":"offer","sdp":"v=0"}})"},
      {"viewer_create_answer", R"({"viewerId":"0"})"},
      {"viewer_add_ice_candidate", R"({"viewerId":"0","candidate":{"candidate":"c"}})"},
      {"viewer_send", R"({"viewerId":"0","label":"l","data":"d"})"},
      {"viewer_send_many", R"({"viewerId":"0","label":"l","data":[]})"},
      {"viewer_stats", R"({"viewerId":"0"})"},
  };
  for (const auto& [command, args] : commands) {
    EXPECT_EQ(call(command, args), platform::Answer::error("viewer 0 not found")) << command;
  }
}

TEST_F(ViewerCommands, EventsCarryTheirTypeFirst) {
  auto peer = create(0);
  peer->emit_local_candidate(
      rtc::IceCandidateInit{"candidate:1 1 udp 1 10.0.0.1 5000 typ host", "0", 0, std::nullopt});
  peer->emit_local_candidate(std::nullopt);
  // An unspecified state reaches the page as "new".
  peer->emit_connection_state(rtc::PeerConnectionState::unspecified);
  peer->emit_connection_state(rtc::PeerConnectionState::connected);
  EXPECT_TRUE(has_event(
      0,
      R"({"type":"iceCandidate","candidate":{"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}})"));
  EXPECT_TRUE(has_event(0, R"({"type":"connectionState","state":"new"})"));
  EXPECT_TRUE(has_event(0, R"({"type":"connectionState","state":"connected"})"));
  // Counted after the last emitted state has arrived, so an event for the end of gathering,
  // emitted before it, would have been seen.
  EXPECT_EQ(events(0).size(), 3u);  // the end of gathering is no event
}

TEST_F(ViewerCommands, DataChannelsPassTextsThroughBothWays) {
  auto peer = create(0);
  auto channel = peer->emit_data_channel("kav-control");
  ASSERT_TRUE(eventually([&] {
    return call("viewer_send", R"({"viewerId":"0","label":"kav-control","data":"x"})") ==
           platform::Answer::json("false");  // known, but not open yet
  }));
  channel->emit_open();
  EXPECT_TRUE(has_event(0, R"({"type":"dataChannelOpen","label":"kav-control"})"));
  // The two escaped bytes are é in UTF-8. The next message is marked binary but is valid UTF-8, so
  // it passes as text; the third is not UTF-8 and must make no event.
  channel->emit_message({"sealed \xc3\xa9", false});
  channel->emit_message({"binary but text", true});
  channel->emit_message({"\xff\xfe", true});
  EXPECT_TRUE(
      has_event(0, R"({"type":"dataChannelMessage","label":"kav-control","data":"sealed é"})"));
  EXPECT_TRUE(has_event(
      0, R"({"type":"dataChannelMessage","label":"kav-control","data":"binary but text"})"));

  EXPECT_EQ(call("viewer_send", R"({"viewerId":"0","label":"kav-control","data":"one"})"),
            platform::Answer::json("true"));
  EXPECT_EQ(call("viewer_send_many", R"({"viewerId":"0","label":"kav-control","data":["2","3"]})"),
            platform::Answer::json("true"));
  // With nothing to send, the answer tells only whether the label has a channel.
  EXPECT_EQ(call("viewer_send_many", R"({"viewerId":"0","label":"kav-control","data":[]})"),
            platform::Answer::json("true"));
  EXPECT_EQ(call("viewer_send_many", R"({"viewerId":"0","label":"nope","data":[]})"),
            platform::Answer::json("false"));
  EXPECT_EQ(call("viewer_send", R"({"viewerId":"0","label":"nope","data":"x"})"),
            platform::Answer::json("false"));
  // The stack would cut a text at a NUL: a failed send, and the texts before it are sent.
  EXPECT_EQ(call("viewer_send", R"({"viewerId":"0","label":"kav-control","data":"a\u0000b"})"),
            platform::Answer::json("false"));
  EXPECT_EQ(call("viewer_send_many",
                 R"({"viewerId":"0","label":"kav-control","data":["ok","a\u0000b","after"]})"),
            platform::Answer::json("false"));
  // The list stopped at the text with the NUL: "ok" had left before it, and "after" was not tried.
  EXPECT_THAT(channel->sent(), ElementsAre("one", "2", "3", "ok"));

  // A second channel of that label takes the first one's place; the first still reports.
  auto second = peer->emit_data_channel("kav-control");
  second->emit_open();
  // The new channel is registered on the connection's strand: until then a send still goes
  // to the first one, so send until the second has taken one.
  ASSERT_TRUE(eventually([&] {
    EXPECT_EQ(call("viewer_send", R"({"viewerId":"0","label":"kav-control","data":"to second"})"),
              platform::Answer::json("true"));
    return !second->sent().empty();
  }));
  EXPECT_THAT(second->sent(), ElementsAre("to second"));
  channel->emit_message({"still here", false});
  EXPECT_TRUE(
      has_event(0, R"({"type":"dataChannelMessage","label":"kav-control","data":"still here"})"));

  second->fail_sends(Error("gone"));
  // The first text already fails, so neither is recorded and the answer is `false`.
  EXPECT_EQ(call("viewer_send_many", R"({"viewerId":"0","label":"kav-control","data":["4","5"]})"),
            platform::Answer::json("false"));
  EXPECT_THAT(second->sent(), ElementsAre("to second"));

  // Both closes come from the replaced channel and both must be reported, although the label now
  // belongs to the second one.
  channel->emit_close();
  channel->emit_close();
  EXPECT_TRUE(eventually([&] {
    auto all = events(0);
    return std::count(all.begin(), all.end(),
                      R"({"type":"dataChannelClose","label":"kav-control"})") == 2;
  }));
  // The message that is not UTF-8 made no event.
  const auto all = events(0);
  // The three are "sealed é", "binary but text" and "still here".
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& e) {
                            return e.find("dataChannelMessage") != std::string::npos;
                          }),
            3);
}

// Starts 200 calls without waiting for answers in between. They alternate between the two send
// rows, so the test fails if each row kept its own order but the two were not ordered against each
// other.
TEST_F(ViewerCommands, SendsOfOneViewerLeaveInTheOrderThePageCalled) {
  auto peer = create(0);
  auto channel = peer->emit_data_channel("kav-input");
  channel->emit_open();
  ASSERT_TRUE(has_event(0, R"({"type":"dataChannelOpen","label":"kav-input"})"));
  std::vector<std::future<platform::ScriptedShell::CallResult>> calls;
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    const std::string text = std::to_string(i);
    expected.push_back(text);
    // Even numbers go through viewer_send_many as a list of one text, odd ones through
    // viewer_send.
    calls.push_back(
        shell_->call("main", i % 2 ? "viewer_send" : "viewer_send_many",
                     i % 2 ? R"({"viewerId":"0","label":"kav-input","data":")" + text + "\"}"
                           : R"({"viewerId":"0","label":"kav-input","data":[")" + text + "\"]}"));
  }
  // All answers are collected first, so that the list of sent texts is complete when it is
  // compared.
  for (auto& c : calls) EXPECT_EQ(c.get().answer, platform::Answer::json("true"));
  EXPECT_EQ(channel->sent(), expected);
}

TEST_F(ViewerCommands, SignalingGoesToThePeerAndTheAnswerComesBackTypedLowerCase) {
  auto peer = create(0);
  EXPECT_EQ(call("viewer_create_answer", R"({"viewerId":"0"})").kind,
            platform::Answer::Kind::error);  // no offer yet
  // The extra key "x" must be ignored, not refused.
  EXPECT_EQ(call("viewer_set_remote_description",
                 R"({"viewerId":"0","description":{"type":"offer","sdp":"v=0 offer","x":1}})"),
            platform::Answer::null());
  EXPECT_EQ(peer->remote_description(),
            (rtc::SessionDescription{rtc::SdpType::offer, "v=0 offer"}));
  const auto answer = call("viewer_create_answer", R"({"viewerId":"0"})");
  ASSERT_EQ(answer.kind, platform::Answer::Kind::json) << answer.text;
  EXPECT_THAT(answer.text, ::testing::StartsWith(R"({"type":"answer","sdp":")"));

  // The faults are a type in the wrong case, a missing sdp and an sdp that is a number. These fail
  // while the argument is read, so the error names the argument.
  for (const char* bad :
       {R"({"type":"Offer","sdp":"v=0"})", R"({"type":"offer"})", R"({"type":"offer","sdp":1})"}) {
    const auto refused = call("viewer_set_remote_description",
                              std::string(R"({"viewerId":"0","description":)") + bad + "}");
    EXPECT_THAT(refused.text, HasSubstr("invalid args `description`")) << bad;
  }
  // These can be read but not applied, so the refusal comes from the conversion and its text is a
  // different one.
  for (const char* never :
       {R"({"type":"Unspecified","sdp":"v=0"})", R"({"type":"rollback","sdp":""})"}) {
    const auto refused = call("viewer_set_remote_description",
                              std::string(R"({"viewerId":"0","description":)") + never + "}");
    EXPECT_EQ(refused.kind, platform::Answer::Kind::error) << never;
    EXPECT_THAT(refused.text, HasSubstr("cannot be applied")) << never;
  }
  // The first offer is still in place: none of the refused descriptions reached the connection.
  EXPECT_EQ(peer->remote_description()->sdp, "v=0 offer");
}

TEST_F(ViewerCommands, RemoteCandidatesAreLoggedAsReceivedThenAdded) {
  auto peer = create(0);
  testing::LogCapture log(peer::ice_log_target);
  EXPECT_EQ(
      call(
          "viewer_add_ice_candidate",
          R"({"viewerId":"0","candidate":{"candidate":"candidate:9 1 udp 5 10.0.0.2 9 typ host","sdpMid":null,"sdpMLineIndex":1}})")
          .kind,
      platform::Answer::Kind::error);  // no remote description yet: the stack refuses
  // The stack refused this candidate, yet its line is there, because logging comes before adding.
  EXPECT_THAT(
      log.lines(),
      ElementsAre("info [viewer] remote candidate: candidate:9 1 udp 5 10.0.0.2 9 typ host"));
  // 65536 is one more than a 16-bit index can hold. The record is refused while it is read, before
  // the logging step.
  EXPECT_THAT(call("viewer_add_ice_candidate",
                   R"({"viewerId":"0","candidate":{"candidate":"c","sdpMLineIndex":65536}})")
                  .text,
              HasSubstr("invalid args `candidate`"));
  // A text far longer than any candidate line is refused before it is logged.
  EXPECT_EQ(call("viewer_add_ice_candidate", R"({"viewerId":"0","candidate":{"candidate":")" +
                                                 std::string(2000, 'c') + R"("}})")
                .text,
            "ICE candidate refused: its text is longer than 1024 bytes");
  // Still the one line of the first call: neither the index out of range nor the oversized text
  // was logged.
  EXPECT_EQ(log.lines().size(), 1u);

  call("viewer_set_remote_description",
       R"({"viewerId":"0","description":{"type":"offer","sdp":"v=0"}})");
  EXPECT_EQ(
      call(
          "viewer_add_ice_candidate",
          R"({"viewerId":"0","candidate":{"candidate":"candidate:9","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"u"}})"),
      platform::Answer::null());
  // Only the candidate that followed the offer was added; the earlier ones left nothing behind in
  // the connection.
  EXPECT_THAT(peer->added_candidates(),
              ElementsAre(rtc::IceCandidateInit{"candidate:9", "0", 0, "u"}));
}

TEST_F(ViewerCommands, StatsReportTheCountersAndTheNominatedPair) {
  auto peer = create(0);
  EXPECT_EQ(
      call("viewer_stats", R"({"viewerId":"0"})"),
      platform::Answer::json(
          R"({"packetsReceived":0,"packetsLost":0,"bytesReceived":0,"framesDecoded":0,"width":0,"height":0,"localCandidateType":null,"remoteCandidateType":null})"));
  rtc::StatsReport report;
  // The first pair is not nominated. Taking it by mistake would report "host" as the local type
  // instead of "srflx".
  report.candidate_pairs = {{"p1", "l1", "r1", false}, {"p2", "l2", "r2", true}};
  // Listed in a different order from the pairs, so the match has to go by id. The remote candidate
  // is found but its type is unspecified, which gives a text and not null.
  report.candidates = {{"l1", rtc::CandidateType::host},
                       {"r2", rtc::CandidateType::unspecified},
                       {"l2", rtc::CandidateType::srflx}};
  peer->set_stats(report);
  EXPECT_EQ(
      call("viewer_stats", R"({"viewerId":"0"})").text,
      R"({"packetsReceived":0,"packetsLost":0,"bytesReceived":0,"framesDecoded":0,"width":0,"height":0,"localCandidateType":"srflx","remoteCandidateType":"Unknown candidate type"})");
}

// A video track: the decode thread counts, decodes and stores pictures; the page takes
// them with viewer_next_frame.
TEST_F(ViewerCommands, AVideoTrackIsDecodedIntoFramesThePagePolls) {
  auto peer = create(0);
  // A request before there is any track is accepted.
  EXPECT_EQ(call("viewer_request_keyframe", R"({"viewerId":"0"})"), platform::Answer::null());
  peer->emit_track(rtc::TrackKind::audio, 7);
  auto track = peer->emit_track(rtc::TrackKind::video, 4242);
  ASSERT_TRUE(has_event(0, R"({"type":"track"})"));
  // The decode thread asks for a keyframe before its first read.
  ASSERT_TRUE(eventually([&] { return track->keyframe_requests().size() == 1; }));

  {
    const auto all = events(0);
    EXPECT_EQ(std::count(all.begin(), all.end(), std::string(R"({"type":"track"})")), 1)
        << "the audio track made an event";
  }
  const auto units = rtc::testing::encode_test_pattern(64, 48, 3, 30);
  std::uint16_t sequence = 100;
  for (const auto& unit : units) {
    // Each unit is announced as one packet of its size, with sequence numbers 100, 101 and 102: no
    // gap, hence no loss in the statistics below.
    track->emit_rtp_packet({sequence++, unit.size()});
    track->emit_access_unit({unit, false});
  }
  const auto first = call("viewer_next_frame", R"({"viewerId":"0","after":0})");
  ASSERT_EQ(first.kind, platform::Answer::Kind::bytes);
  // A 16-byte header, then the full-size plane and two planes of half width and height: 16 + 3072
  // + 1536 = 4624 bytes. The header starts with width, height and sequence, at offsets 0, 4 and 8.
  ASSERT_EQ(first.bytes.size(), 16u + 64 * 48 + 2 * 32 * 24);
  EXPECT_EQ(u32_at(first.bytes, 0), 64u);
  EXPECT_EQ(u32_at(first.bytes, 4), 48u);
  // Asking with `after` 0 returns whatever picture is in the slot, so this repeats until the third
  // one is there. Earlier pictures may be replaced without having been read.
  ASSERT_TRUE(eventually([&] {
    auto latest = call("viewer_next_frame", R"({"viewerId":"0","after":0})");
    return u32_at(latest.bytes, 8) == 3;
  }));

  std::size_t total = 0;
  // The byte counter adds 12 to the size announced for each packet.
  for (const auto& unit : units) total += unit.size() + 12;
  EXPECT_EQ(
      call("viewer_stats", R"({"viewerId":"0"})").text,
      fmt::format(
          R"({{"packetsReceived":3,"packetsLost":0,"bytesReceived":{},"framesDecoded":3,"width":64,"height":48,"localCandidateType":null,"remoteCandidateType":null}})",
          total));

  // Nothing new: waits, then answers an empty body; a new picture ends the wait at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(call("viewer_next_frame", R"({"viewerId":"0","after":3})").bytes.empty());
  // The wait is 1 s; the bound is a little lower to leave room for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  auto waiting = call_async("viewer_next_frame", R"({"viewerId":"0","after":3})");
  // Gives the poll time to reach its wait, so that the new picture has to wake it.
  std::this_thread::sleep_for(50ms);
  // A first unit of a new encoding is a keyframe, so it decodes without the units sent before.
  track->emit_access_unit({rtc::testing::encode_test_pattern(64, 48, 1, 30)[0], false});
  // With the 50 ms above, this ends at about 850 ms, before the poll's own limit of 1 s. A poll
  // that merely ran out would not be ready yet.
  ASSERT_EQ(waiting.wait_for(800ms), std::future_status::ready);
  EXPECT_EQ(u32_at(waiting.get().bytes, 8), 4u);
}

TEST_F(ViewerCommands, KeyframeRequestsAreAtLeastTheIntervalApart) {
  auto peer = create(0);
  auto track = peer->emit_track(rtc::TrackKind::video, 4242);
  ASSERT_TRUE(eventually([&] { return track->keyframe_requests().size() == 1; }));
  // These fall within 300 ms of the thread's first request, so none of them may reach the track.
  for (int i = 0; i < 5; ++i) call("viewer_request_keyframe", R"({"viewerId":"0"})");
  // Broken input asks too, through the same limit: a unit that is no H.264 at all, and
  // one after lost packets.
  track->emit_access_unit({{0, 0, 0, 1, 0x65, 0xff, 0xff, 0xff}, false});
  // The flag marks this unit as following lost packets, which is another reason to ask for a
  // keyframe.
  track->emit_access_unit({{0, 0, 0, 1, 0x09, 0x10}, true});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(track->keyframe_requests().size(), 1u);
  std::this_thread::sleep_for(300ms);
  // At least 400 ms have passed since the first request, more than the interval of 300 ms, so this
  // one may go out.
  call("viewer_request_keyframe", R"({"viewerId":"0"})");
  EXPECT_TRUE(eventually([&] { return track->keyframe_requests().size() == 2; }));
  EXPECT_THAT(track->keyframe_requests(), ::testing::Each(rtc::KeyframeRequest::picture_loss));
}

TEST_F(ViewerCommands, AStreamThatStartsWithoutAKeyframeAsksForOneAndRecovers) {
  testing::LogCapture log(viewer_log_target);
  auto peer = create(0);
  auto track = peer->emit_track(rtc::TrackKind::video, 5);
  ASSERT_TRUE(eventually([&] { return track->keyframe_requests().size() == 1; }));
  // Without this pause the request caused by the undecodable units would fall under the limit, and
  // the count would stay at 1.
  std::this_thread::sleep_for(350ms);  // past the interval of the first request
  const auto units = rtc::testing::encode_test_pattern(96, 64, 3, 30);
  // Both units build on units[0], which has not been sent. They fail close together, so the two
  // failures make one request.
  track->emit_access_unit({units[1], false});
  track->emit_access_unit({units[2], false});
  EXPECT_TRUE(eventually([&] { return track->keyframe_requests().size() == 2; }));
  track->emit_access_unit({units[0], false});
  const auto frame = call("viewer_next_frame", R"({"viewerId":"0","after":0})");
  ASSERT_EQ(frame.bytes.size(), viewer_frame_size(96, 64));
  // The first decoded picture has sequence 1: units that failed use up no number.
  EXPECT_EQ(u32_at(frame.bytes, 8), 1u);
  const auto lines = log.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("warning Viewer decode error: ");
  })) << ::testing::PrintToString(lines);
}

TEST_F(ViewerCommands, BrokenPicturesFromTheHostCannotFloodTheLog) {
  testing::LogCapture log(viewer_log_target);
  auto peer = create(0);
  auto track = peer->emit_track(rtc::TrackKind::video, 5);
  ASSERT_TRUE(eventually([&] { return track->keyframe_requests().size() == 1; }));
  // Pictures that refer to a keyframe the viewer never had: each one fails to decode.
  const auto units = rtc::testing::encode_test_pattern(96, 64, 2, 30);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 900; ++i) track->emit_access_unit({units[1], false});
  // Lets the log period run out, so the next failure is written and reports those left out since
  // the last warning.
  std::this_thread::sleep_for(decode_error_period + 100ms);
  track->emit_access_unit({units[1], false});
  // The only unit that decodes. Units are taken in order, so once its picture is there, the 901
  // broken ones before it have been dealt with.
  track->emit_access_unit({units[0], false});
  ASSERT_EQ(call("viewer_next_frame", R"({"viewerId":"0","after":0})").bytes.size(),
            viewer_frame_size(96, 64));
  const auto elapsed = std::chrono::steady_clock::now() - start;

  std::vector<std::string> warnings;
  for (const auto& line : log.lines()) {
    if (line.starts_with("warning Viewer decode error: ")) warnings.push_back(line);
  }
  ASSERT_GE(warnings.size(), 2u);
  // One warning at the start, one for each full period, and one more for timing: 450 ms with a
  // period of 300 ms allow 2 + 1 = 3.
  EXPECT_LE(warnings.size(), 2 + static_cast<std::size_t>(elapsed / decode_error_period));
  // The first as it is; each later one says how many were left out before it, and the
  // last one came after the period, so together they account for every failure.
  EXPECT_THAT(warnings.front(), ::testing::Not(HasSubstr("not written")));
  std::uint64_t accounted = warnings.size();
  for (std::size_t i = 1; i < warnings.size(); ++i) {
    if (!warnings[i].ends_with(" more not written)")) continue;  // none left out before it
    // Takes the number after the last opening bracket; stoull stops at the space behind it. With
    // two warnings, the second ending in " (899 more not written)", the sum is 2 + 899 = 901.
    accounted += std::stoull(warnings[i].substr(warnings[i].rfind(" (") + 2));
  }
  EXPECT_TRUE(warnings.back().ends_with(" more not written)")) << warnings.back();
  EXPECT_EQ(accounted, 901u);
}

// A host that opens many tracks gets a few decoded, and one limit for their decode
// warnings, not one per track.
TEST_F(ViewerCommands, ManyTracksGetAFewDecodersAndOneLogLimit) {
  testing::LogCapture log(viewer_log_target);
  auto peer = create(0);
  std::vector<std::shared_ptr<rtc::FakeRemoteTrack>> tracks;
  for (std::uint32_t i = 0; i < 8; ++i)
    tracks.push_back(peer->emit_track(rtc::TrackKind::video, 50 + i));
  // The tracks are handled in order: once the fifth has been turned away, the first four
  // have been taken.
  const std::string ignored =
      "warning Viewer ignores the video tracks past the first 4 that the host opened";
  // The notice must appear once, although four of the eight tracks are turned away.
  ASSERT_TRUE(eventually([&] {
    const auto lines = log.lines();
    return std::count(lines.begin(), lines.end(), ignored) == 1;
  }));
  ASSERT_TRUE(eventually([&] {
    const auto all = events(0);
    return std::count(all.begin(), all.end(), std::string(R"({"type":"track"})")) == 4;
  }));
  const auto broken = rtc::testing::encode_test_pattern(96, 64, 2, 30)[1];
  // Sent to all eight tracks, but only the four with a decoder can fail: one failure is written
  // and three are held back.
  for (const auto& track : tracks) track->emit_access_unit({broken, false});
  const auto warnings = [&] {
    std::vector<std::string> out;
    for (const auto& line : log.lines()) {
      if (line.starts_with("warning Viewer decode error: ")) out.push_back(line);
    }
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !warnings().empty(); }));
  // Past the period, so the next failure is written and carries the number held back so far,
  // across the tracks.
  std::this_thread::sleep_for(decode_error_period + 100ms);
  tracks[0]->emit_access_unit({broken, false});
  ASSERT_TRUE(eventually([&] { return warnings().size() == 2; }));
  // With a limit for each track there would have been four first warnings and nothing left out.
  EXPECT_THAT(warnings()[1], ::testing::EndsWith(" (3 more not written)"));
}

TEST_F(ViewerCommands, CloseWakesAWaitingFramePollAndEndsTheDecodeThread) {
  auto peer = create(0);
  auto track = peer->emit_track(rtc::TrackKind::video, 1);
  ASSERT_TRUE(has_event(0, R"({"type":"track"})"));
  auto waiting = call_async("viewer_next_frame", R"({"viewerId":"0","after":0})");
  // Gives the poll time to start waiting, so that the close has to wake it.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call("viewer_close", R"({"viewerId":"0"})"), platform::Answer::null());
  // The poll would run out by itself only after 1 s; being ready about 600 ms after its start
  // means that the close ended it.
  ASSERT_EQ(waiting.wait_for(500ms), std::future_status::ready);
  // A poll ended by the close answers with an empty body, not with an error.
  EXPECT_TRUE(waiting.get().bytes.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  // The decode thread, which held the track, has ended by the time the close answers. The
  // test and the connection keep the rest.
  EXPECT_EQ(track.use_count(), 2);
}

TEST_F(ViewerCommands, TheEndOfATrackStopsItsDecodeThreadWithAWarning) {
  testing::LogCapture log(viewer_log_target);
  auto peer = create(0);
  auto track = peer->emit_track(rtc::TrackKind::video, 1);
  ASSERT_TRUE(eventually([&] { return track->keyframe_requests().size() == 1; }));
  track->emit_ended();
  EXPECT_TRUE(eventually([&] {
    const auto lines = log.lines();
    return std::find(lines.begin(), lines.end(),
                     "warning Viewer video decoder stopped: RTP read ended: the track has ended") !=
           lines.end();
  }));
  // Polled, since the thread lets go of the track some time after its warning. The two references
  // left are the test's and the connection's.
  EXPECT_TRUE(eventually([&] { return track.use_count() == 2; }));
  // The viewer itself goes on.
  EXPECT_EQ(call("viewer_stats", R"({"viewerId":"0"})").kind, platform::Answer::Kind::json);
}

// Figures for people, not checks: decoding a 1920x1080 picture, and the time from an
// access unit's arrival on the track to viewer_next_frame handing its picture over.
TEST_F(ViewerCommands, PrintsDecodeAndHandOverTimesAt1080p) {
  // Encoded before any clock starts, so the cost of encoding is in neither figure.
  const auto units = rtc::testing::encode_test_pattern(1920, 1080, 8, 4);
  {
    auto decoder = ViewerDecoder::create();
    ASSERT_TRUE(decoder.has_value()) << decoder.error().long_form();
    const auto start = std::chrono::steady_clock::now();
    int pictures = 0;
    for (const auto& unit : units) {
      auto picture = (*decoder)->decode(unit);
      ASSERT_TRUE(picture.has_value()) << picture.error().long_form();
      if (picture->has_value()) ++pictures;
    }
    const auto took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    // One picture for each unit: the average below divides by this count, and the hand-over loop
    // waits for a picture after each unit.
    ASSERT_EQ(pictures, static_cast<int>(units.size()));
    std::printf("decode: %.1f ms per 1920x1080 picture\n", took.count() / pictures);
  }
  auto peer = create(0);
  auto track = peer->emit_track(rtc::TrackKind::video, 9);
  ASSERT_TRUE(has_event(0, R"({"type":"track"})"));
  std::uint32_t after = 0;
  double total_ms = 0;
  for (const auto& unit : units) {
    auto waiting =
        call_async("viewer_next_frame", fmt::format(R"({{"viewerId":"0","after":{}}})", after));
    // Lets the poll reach its wait first. The clock starts afterwards, so this pause is not part
    // of the time measured.
    std::this_thread::sleep_for(20ms);
    const auto start = std::chrono::steady_clock::now();
    track->emit_access_unit({unit, false});
    const auto frame = waiting.get();
    total_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(frame.bytes.size(), viewer_frame_size(1920, 1080));
    // The next poll asks for something other than this picture, so it waits for the next unit and
    // does not return the same one again.
    after = u32_at(frame.bytes, 8);
  }
  std::printf("arrival to hand-over, decoding included: %.1f ms per picture\n",
              total_ms / static_cast<double>(units.size()));
}

// Uses plain settings and not the fixture, whose SetUp overrides these three values.
TEST(ViewerSettings, DefaultsAreTheProductValues) {
  const ViewerSettings settings;
  EXPECT_EQ(settings.read_timeout, 500ms);
  EXPECT_EQ(settings.keyframe_interval, 400ms);
  EXPECT_EQ(settings.next_frame_wait, 250ms);
}

// ---- call commands ---------------------------------------------------------------

TEST_F(ViewerCommands, CallCommandsReadTheirArgumentsThenRefuse) {
  const auto stub = platform::Answer::error("native calls are only used on Linux");
  // Shows how little some rows read: a description of 5 and a missing candidate still end in the
  // refusal. Options given as the array [[]] also count as readable, and 4294967295 is the largest
  // `after` that fits 32 bits.
  const std::pair<const char*, const char*> refused[] = {
      {"call_create", R"({"callId":"c","options":{"iceServers":[]},"onEvent":"__CHANNEL__:3"})"},
      {"call_create", R"({"callId":"c","options":[[]],"onEvent":"__CHANNEL__:3"})"},
      {"call_create_offer", R"({"callId":"c"})"},
      {"call_set_remote_description", R"({"callId":"c","description":5})"},
      {"call_create_answer", R"({"callId":"c"})"},
      {"call_add_ice_candidate", R"({"callId":"c"})"},
      {"call_push_audio", "{}"},
      {"call_push_video", "{}"},
      {"call_pull_audio", R"({"callId":"c"})"},
      {"call_next_video_frame", R"({"callId":"c","after":4294967295})"},
  };
  for (const auto& [command, args] : refused) EXPECT_EQ(call(command, args), stub) << command;
  // Closing is the exception: it answers null for an id that was not created.
  EXPECT_EQ(call("call_close", R"({"callId":"anything"})"), platform::Answer::null());

  // These must fail on the argument itself: missing, of the wrong kind, without iceServers, or a
  // negative `after`. The error then speaks of invalid arguments, not of the platform.
  const std::pair<const char*, const char*> unreadable[] = {
      {"call_close", "{}"},
      {"call_create", R"({"callId":"c","options":{},"onEvent":"__CHANNEL__:3"})"},
      {"call_create", R"({"callId":"c","options":{"iceServers":[1]},"onEvent":"__CHANNEL__:3"})"},
      {"call_create", R"({"callId":"c","options":{"iceServers":[]},"onEvent":3})"},
      {"call_next_video_frame", R"({"callId":"c","after":-1})"},
      {"call_create_offer", R"({"callId":1})"},
  };
  for (const auto& [command, args] : unreadable) {
    EXPECT_THAT(call(command, args).text, HasSubstr("invalid args")) << command << args;
  }
  // Neither group may send an event, although several calls name a channel.
  EXPECT_TRUE(shell_->deliveries().empty());
}

}  // namespace
}  // namespace kav::viewer
