#include "session/host_peer_events.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/session_testing.h"

namespace kav::session {
namespace {

TEST(HostPeerEvents, OnlyFailedAndClosedEndTheSession) {
  testing::LogCapture log(webrtc_peer_target);
  auto [tx, rx] = make_queue<std::string>();
  HostStateArgs args{"s-1",
                     std::chrono::steady_clock::now(),
                     stream::make_cell(false),
                     stream::make_cell(true),
                     stream::make_cell(false),
                     tx};
  using S = rtc::PeerConnectionState;
  // Of these three only Connected touches a cell, the keyframe request; none may end the session.
  for (S state : {S::connecting, S::connected, S::disconnected})
    on_host_connection_state(args, state);
  EXPECT_TRUE(args.keyframe_requested->load());
  EXPECT_TRUE(args.peer_alive->load());
  EXPECT_FALSE(args.stop->load());
  EXPECT_FALSE(rx.try_recv());

  on_host_connection_state(args, S::failed);
  EXPECT_FALSE(args.peer_alive->load());
  EXPECT_TRUE(args.stop->load());
  EXPECT_EQ(rx.try_recv(), "s-1");
  // Closed after Failed queues the id again; nothing filters the repeat.
  on_host_connection_state(args, S::closed);
  EXPECT_EQ(rx.try_recv(), "s-1");
  // The receiver gone: dropped without a word.
  rx = Receiver<std::string>();
  on_host_connection_state(args, S::closed);

  const auto lines = log.lines();
  // Three states that do not end the session, then Failed and two Closed: the last is logged even
  // though its send found no receiver.
  ASSERT_EQ(lines.size(), 6U);
  EXPECT_TRUE(lines[0].starts_with("info WebRTC state for s-1: Connecting after ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("info WebRTC state for s-1: Connected after "));
  EXPECT_TRUE(lines[2].starts_with("info WebRTC state for s-1: Disconnected after "));
  EXPECT_TRUE(lines[3].starts_with("info WebRTC state for s-1: Failed after "));
  EXPECT_EQ(peer_state_name(S::unspecified), "Unspecified");
  EXPECT_EQ(peer_state_name(S::new_), "New");
}

TEST(HostPeerEvents, CandidatesWaitForTheOfferThenFlowInOrder) {
  auto [tx, rx] = make_queue<std::string>();
  LocalCandidateGate gate("s-1", std::chrono::steady_clock::now(), tx);
  auto candidate = [](std::string text) {
    return rtc::IceCandidateInit{std::move(text), "video0", 0, "ufrag"};
  };
  gate.on_candidate(candidate("candidate:1 1 udp 1 10.0.0.1 5000 typ host"));
  gate.on_candidate(candidate("candidate:2 1 udp 1 10.0.0.2 5000 typ host"));
  gate.on_candidate(std::nullopt);  // the end of gathering sends nothing
  // Both candidates are held, so the queue is still empty.
  EXPECT_FALSE(rx.try_recv());
  (void)tx.send("42[\"webrtc:offer\",{}]");  // what the set-up queues before opening the gate
  gate.offer_sent();
  gate.on_candidate(candidate("candidate:3 1 udp 1 10.0.0.3 5000 typ host"));
  const auto events = testing::drain_events(rx);
  // One offer and three candidates: the two held ones follow the offer, and the third, sent after
  // the gate opened, comes last.
  ASSERT_EQ(events.size(), 4U);
  EXPECT_EQ(events[0].name, "webrtc:offer");
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(events[i].name, "webrtc:ice_candidate");
    EXPECT_EQ(events[i].payload.at("sessionId"), "s-1");
    // dump() writes the keys sorted, since nlohmann::json keeps objects in an ordered map, and
    // upper case sorts before lower, so sdpMLineIndex precedes sdpMid.
    EXPECT_EQ(
        events[i].payload.at("candidate").dump(),
        R"({"candidate":"candidate:)" + std::to_string(i) + R"( 1 udp 1 10.0.0.)" +
            std::to_string(i) +
            R"( 5000 typ host","sdpMLineIndex":0,"sdpMid":"video0","usernameFragment":"ufrag"})");
  }
  // A candidate without mid or fragment carries nulls.
  EXPECT_EQ(
      ice_candidate_payload("s",
                            rtc::IceCandidateInit{"c", std::nullopt, std::nullopt, std::nullopt})
          .dump(),
      R"({"candidate":{"candidate":"c","sdpMLineIndex":null,"sdpMid":null,"usernameFragment":null},"sessionId":"s"})");
}

}  // namespace
}  // namespace kav::session
