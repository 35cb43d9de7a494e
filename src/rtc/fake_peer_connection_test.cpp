/*
 * Drives the fake connection two ways: as a linked host and viewer that negotiate with each other,
 * and alone with scripted events and failures. A test sets its handlers, starts an operation
 * through `run` or calls a method directly, lets the io_context work until nothing is left, and
 * then checks what the handlers collected. The handlers store into locals of the test by
 * reference, so the context is run on the test's own thread while those locals are alive.
 */
#include "rtc/fake_peer_connection.h"

#include <exception>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kav::rtc {
namespace {

using ::testing::ElementsAre;

// Runs one coroutine to its end on `io`, together with every handler it causes.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // These locals are captured by reference in the completion handler, which works because io.run()
  // below blocks until the handler has been called.
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    result = std::move(value);
  });
  // Once run() has used up its work the context counts as stopped, and another run() would return
  // at once. Restarting first lets one test call `run` and `drain` as often as it likes.
  io.restart();
  io.run();
  // An exception from the coroutine is rethrown into the test before the result is looked at. The
  // result is set by the completion handler alone, so the task must be able to finish with the
  // work `io` has.
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

void run(asio::io_context& io, asio::awaitable<void> task) {
  std::exception_ptr failure;
  // A coroutine without a value completes with just the exception pointer, hence this separate
  // overload.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Runs what calls made outside a coroutine have posted, including whatever those handlers post in
// turn, since run() returns when no work remains.
void drain(asio::io_context& io) {
  io.restart();
  io.run();
}

// Offer from `offerer`, answer from `answerer`, as the host and the viewer do it.
asio::awaitable<void> negotiate(std::shared_ptr<PeerConnection> offerer,
                                std::shared_ptr<PeerConnection> answerer) {
  // The checks here are EXPECT, not ASSERT, because ASSERT leaves with a plain return, which a
  // coroutine may not contain. The answerer holds both descriptions after its
  // set_local_description, the offerer only after the last step.
  auto offer = co_await offerer->create_offer();
  EXPECT_TRUE(offer.has_value());
  EXPECT_TRUE((co_await offerer->set_local_description(*offer)).has_value());
  EXPECT_TRUE((co_await answerer->set_remote_description(*offer)).has_value());
  auto answer = co_await answerer->create_answer();
  EXPECT_TRUE(answer.has_value());
  EXPECT_TRUE((co_await answerer->set_local_description(*answer)).has_value());
  EXPECT_TRUE((co_await offerer->set_remote_description(*answer)).has_value());
}

// `io` is declared before the two connections because their initializers take its executor; it is
// also destroyed after them.
struct RtcFakeLinked : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<FakePeerConnection> host = FakePeerConnection::create(io.get_executor());
  std::shared_ptr<FakePeerConnection> viewer = FakePeerConnection::create(io.get_executor());
  RtcFakeLinked() { FakePeerConnection::link(host, viewer); }
};

TEST_F(RtcFakeLinked, NegotiationConnectsBothEndsAndAnnouncesChannelsAndTracks) {
  std::vector<PeerConnectionState> host_states, viewer_states;
  host->set_on_connection_state([&](PeerConnectionState s) { host_states.push_back(s); });
  viewer->set_on_connection_state([&](PeerConnectionState s) { viewer_states.push_back(s); });
  std::optional<CandidatePair> selected;
  host->set_on_selected_pair([&](CandidatePair pair) { selected = pair; });

  // The track and both channels exist before negotiation, so the viewer learns of them when the
  // link is established.
  auto track = host->add_video_track(
      {{"video/H264", 90000, 0, "packetization-mode=1"}, "kav-desktop", "kav-stream"});
  ASSERT_TRUE(track.has_value());
  ASSERT_TRUE(host->create_data_channel("kav-input").has_value());
  auto control = host->create_data_channel("kav-control");
  ASSERT_TRUE(control.has_value());
  bool control_open = false;
  (*control)->set_on_open([&] { control_open = true; });

  std::vector<std::string> announced;
  std::map<std::string, std::shared_ptr<DataChannel>> viewer_channels;
  std::vector<std::string> viewer_received;
  viewer->set_on_data_channel([&](std::shared_ptr<DataChannel> channel) {
    announced.push_back(channel->label());
    viewer_channels[channel->label()] = channel;
    // The label is copied into the inner handler because `channel` is a parameter of the outer one
    // and is gone by the time a message arrives.
    channel->set_on_message([&, label = channel->label()](DataChannelMessage m) {
      viewer_received.push_back(label + ":" + m.data);
    });
  });
  std::shared_ptr<RemoteTrack> viewer_track;
  viewer->set_on_track([&](std::shared_ptr<RemoteTrack> t) { viewer_track = t; });

  run(io, negotiate(host, viewer));

  EXPECT_THAT(host_states,
              ElementsAre(PeerConnectionState::connecting, PeerConnectionState::connected));
  EXPECT_THAT(viewer_states,
              ElementsAre(PeerConnectionState::connecting, PeerConnectionState::connected));
  EXPECT_EQ(host->connection_state(), PeerConnectionState::connected);
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(format_candidate(selected->local), "udp host 10.0.0.1:50000");
  // The announcements must keep the order in which the host created its channels.
  EXPECT_THAT(announced, ElementsAre("kav-input", "kav-control"));
  EXPECT_TRUE(control_open);
  ASSERT_NE(viewer_track, nullptr);
  EXPECT_EQ(viewer_track->kind(), TrackKind::video);

  // Messages travel both ways, in order.
  std::vector<std::string> host_received;
  (*control)->set_on_message([&](DataChannelMessage m) { host_received.push_back(m.data); });
  ASSERT_TRUE((*control)->send("one").has_value());
  ASSERT_TRUE((*control)->send("two").has_value());
  ASSERT_TRUE(viewer_channels.at("kav-control")->send("back").has_value());
  drain(io);
  EXPECT_THAT(viewer_received, ElementsAre("kav-control:one", "kav-control:two"));
  EXPECT_THAT(host_received, ElementsAre("back"));

  // Samples arrive as packets and access units; keyframe requests travel back.
  std::vector<std::uint16_t> sequences;
  std::vector<std::vector<std::uint8_t>> units;
  viewer_track->set_on_rtp_packet([&](RtpPacketInfo p) { sequences.push_back(p.sequence_number); });
  viewer_track->set_on_access_unit([&](AccessUnit u) { units.push_back(u.data); });
  std::vector<KeyframeRequest> requests;
  (*track)->set_on_keyframe_request([&](KeyframeRequest r) { requests.push_back(r); });
  // The fifth byte gives the NAL type in its low five bits: 0x65 & 0x1f is 5, an IDR slice, and
  // 0x41 & 0x1f is 1, a non-IDR slice. The expectations below want both units back byte for byte,
  // in one packet each, numbered from 1.
  const std::vector<std::uint8_t> au1{0, 0, 0, 1, 0x65}, au2{0, 0, 0, 1, 0x41};
  ASSERT_TRUE((*track)->write_sample(au1, std::chrono::milliseconds(33)).has_value());
  ASSERT_TRUE((*track)->write_sample(au2, std::chrono::milliseconds(33)).has_value());
  ASSERT_TRUE(viewer_track->request_keyframe(KeyframeRequest::picture_loss).has_value());
  drain(io);
  EXPECT_THAT(sequences, ElementsAre(1, 2));
  EXPECT_THAT(units, ElementsAre(au1, au2));
  EXPECT_THAT(requests, ElementsAre(KeyframeRequest::picture_loss));
}

TEST_F(RtcFakeLinked, CloseReportsClosedAndEndsThePeersChannelsAndTracks) {
  auto track = host->add_video_track({{"video/H264", 90000, 0, ""}, "t", "s"});
  auto channel = host->create_data_channel("kav-file");
  ASSERT_TRUE(track && channel);
  std::shared_ptr<DataChannel> viewer_channel;
  std::shared_ptr<RemoteTrack> viewer_track;
  // Both handlers must be in place before negotiation, as the viewer's ends are obtained from
  // these announcements.
  viewer->set_on_data_channel([&](auto c) { viewer_channel = c; });
  viewer->set_on_track([&](auto t) { viewer_track = t; });
  run(io, negotiate(host, viewer));
  ASSERT_TRUE(viewer_channel && viewer_track);

  bool viewer_channel_closed = false, viewer_track_ended = false, host_channel_closed = false;
  viewer_channel->set_on_close([&] { viewer_channel_closed = true; });
  viewer_track->set_on_ended([&] { viewer_track_ended = true; });
  (*channel)->set_on_close([&] { host_channel_closed = true; });
  std::vector<PeerConnectionState> host_states;
  // Set after the connection is up, so the list holds just what closing reports and not the
  // earlier connecting and connected.
  host->set_on_connection_state([&](PeerConnectionState s) { host_states.push_back(s); });
  int late_candidates = 0;
  host->set_on_local_candidate([&](auto) { ++late_candidates; });

  run(io, host->close());
  EXPECT_THAT(host_states, ElementsAre(PeerConnectionState::closed));
  EXPECT_TRUE(host_channel_closed);
  EXPECT_EQ((*channel)->state(), DataChannelState::closed);
  EXPECT_FALSE((*channel)->send("x").has_value());

  // Nothing reaches a handler of a closed connection, and closing again is harmless.
  host->emit_local_candidate(std::nullopt);
  // The second close raises close_count to 2, as that counts calls, while host_states keeps its
  // single closed entry.
  run(io, host->close());
  EXPECT_EQ(late_candidates, 0);
  EXPECT_EQ(host->close_count(), 2);
  EXPECT_THAT(host_states, ElementsAre(PeerConnectionState::closed));

  // The viewer's flags are checked after another drain, so that events posted for the far end have
  // had their turn.
  drain(io);
  EXPECT_TRUE(viewer_channel_closed);
  EXPECT_TRUE(viewer_track_ended);
}

// With no link there is no peer to answer, so each test supplies descriptions, failures and remote
// events itself.
struct RtcFakeAlone : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<FakePeerConnection> pc = FakePeerConnection::create(io.get_executor());
};

TEST_F(RtcFakeAlone, ReportsGatheredCandidatesThenTheEndOfGathering) {
  pc->set_gathered_candidates(
      {{"candidate:a", "0", 0, std::nullopt}, {"candidate:b", "0", 0, std::nullopt}});
  std::vector<std::string> seen;
  // An empty optional marks the end of gathering and is recorded as "end", so its place after the
  // candidates can be checked too.
  pc->set_on_local_candidate(
      [&](std::optional<IceCandidateInit> c) { seen.push_back(c ? c->candidate : "end"); });
  // The coroutine uses the captures of this temporary lambda, which lives until the end of the
  // full expression. `run` finishes the coroutine within that expression, so the captures stay
  // valid throughout.
  run(io, [&]() -> asio::awaitable<void> {
    auto offer = co_await pc->create_offer();
    EXPECT_TRUE((co_await pc->set_local_description(*offer)).has_value());
  }());
  EXPECT_THAT(seen, ElementsAre("candidate:a", "candidate:b", "end"));
  EXPECT_EQ(pc->signaling_state(), SignalingState::have_local_offer);
}

TEST_F(RtcFakeAlone, RemoteCandidatesNeedARemoteDescription) {
  // Named values only: g++ 12 mishandles braced temporaries inside co_await.
  run(io, [&]() -> asio::awaitable<void> {
    IceCandidateInit candidate{"candidate:x", "0", 0, std::nullopt};
    SessionDescription offer{SdpType::offer, "v=0\r\n"};
    // Without a remote description both calls must fail; the same two calls succeed once the offer
    // is set.
    EXPECT_FALSE((co_await pc->add_ice_candidate(candidate)).has_value());
    EXPECT_FALSE((co_await pc->create_answer()).has_value());
    EXPECT_TRUE((co_await pc->set_remote_description(offer)).has_value());
    EXPECT_TRUE((co_await pc->add_ice_candidate(candidate)).has_value());
    EXPECT_TRUE((co_await pc->create_answer()).has_value());
  }());
  // The candidate was passed twice but is recorded once: the refused call leaves no trace.
  ASSERT_EQ(pc->added_candidates().size(), 1u);
  EXPECT_EQ(pc->added_candidates()[0].candidate, "candidate:x");
}

TEST_F(RtcFakeAlone, ScriptedFailureHitsTheNextCallOnly) {
  // Failures are kept per operation, so both can be armed up front and each waits for its own
  // call.
  pc->fail_next(FakeOperation::create_offer, Error("no codecs"));
  pc->fail_next(FakeOperation::create_data_channel, Error("sctp down"));
  auto channel = pc->create_data_channel("kav-input");
  ASSERT_FALSE(channel.has_value());
  EXPECT_EQ(channel.error().text(), "sctp down");
  EXPECT_TRUE(pc->create_data_channel("kav-input").has_value());
  run(io, [&]() -> asio::awaitable<void> {
    auto first = co_await pc->create_offer();
    EXPECT_FALSE(first.has_value());
    // EXPECT_FALSE above does not stop the coroutine, so error() is read only if there really is
    // no value.
    EXPECT_EQ(first ? std::string() : first.error().text(), "no codecs");
    EXPECT_TRUE((co_await pc->create_offer()).has_value());
  }());
}

TEST_F(RtcFakeAlone, ScriptedChannelAndTrackEventsReachTheHandlers) {
  std::vector<std::string> events;
  pc->set_on_data_channel([&](std::shared_ptr<DataChannel> c) {
    events.push_back("channel " + c->label());
    c->set_on_open([&] { events.push_back("open"); });
    c->set_on_message([&](DataChannelMessage m) {
      events.push_back(std::string(m.is_binary ? "binary " : "text ") + m.data);
    });
  });
  pc->set_on_track([&](std::shared_ptr<RemoteTrack> t) {
    events.push_back("track " + std::to_string(t->ssrc()));
  });
  // The open and the message are emitted before `io` runs, while their handlers are set inside the
  // channel handler. The expected list requires them to arrive after the announcement, in the
  // order emitted.
  auto channel = pc->emit_data_channel("kav-control");
  channel->emit_open();
  channel->emit_message({"hi", true});
  auto track = pc->emit_track(TrackKind::video, 42);
  drain(io);
  EXPECT_THAT(events, ElementsAre("channel kav-control", "open", "binary hi", "track 42"));
  // No local track is linked here, yet the request succeeds and is kept in the track's own record.
  ASSERT_TRUE(track->request_keyframe(KeyframeRequest::full_intra).has_value());
  EXPECT_THAT(track->keyframe_requests(), ElementsAre(KeyframeRequest::full_intra));
}

}  // namespace
}  // namespace kav::rtc
