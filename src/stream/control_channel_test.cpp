#include "stream/control_channel.h"

#include <gtest/gtest.h>

#include "core/async/runtime.h"
#include "peer/session_channel.h"
#include "peer/session_crypto.h"
#include "rtc/fake_peer_connection.h"
#include "support/session_testing.h"

namespace kav::stream {
namespace {

using namespace std::chrono_literals;

// Whole strings are compared, so key order and the absence of spaces are part of what is checked.
TEST(ControlMessages, WriterFollowsTheWireForm) {
  EXPECT_EQ(serialize_control_message(
                Pong{17, AgentStreamStats{30, 1480, 2560, 1440, "H264", "OpenH264"}}),
            R"({"type":"pong","timestamp":17,"agentStats":{"fps":30,"bitrateKbps":1480,)"
            R"("width":2560,"height":1440,"codec":"H264","encoderName":"OpenH264"}})");
  EXPECT_EQ(serialize_control_message(Pong{1, std::nullopt}),
            R"({"type":"pong","timestamp":1,"agentStats":null})");
  // Covers a negative x and a float scale: 1.1F has to be written as 1.1, not as its widened
  // double value 1.10000002.
  platform::MonitorInfo m{0, "DISPLAY0", "Primary Display", 1920, 1080, -5, 0, 1.1F, true};
  EXPECT_EQ(
      serialize_control_message(MonitorsList{{m}, 0, false}),
      R"({"type":"monitors_list","monitors":[{"index":0,"id":"DISPLAY0","name":"Primary Display",)"
      R"("width":1920,"height":1080,"x":-5,"y":0,"dpiScale":1.1,"isPrimary":true}],)"
      R"("activeMonitorIndex":0,"isElevated":false})");
  EXPECT_EQ(
      serialize_control_message(uac_notice(true)),
      R"({"type":"uac_prompt_detected","active":true,"message":"Windows Secure Desktop / UAC )"
      R"(prompt is active; customer approval required locally."})");
  EXPECT_EQ(uac_notice(false).message, "Returned to standard Windows desktop.");
}

TEST(ControlMessages, ReaderIsStrict) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The refused numbers fail in different ways: -1 is negative, 1.0 is written with a fraction
  // although its value is whole, and 4294967296 is one above the largest 32-bit unsigned value. An
  // unknown key such as extra is ignored, but a repeated key is refused.
  const Case cases[] = {
      {R"({"monitorIndex":1,"type":"select_monitor","extra":[1]})", true},
      {R"({"type":"request_keyframe"})", true},
      {R"({"type":"pong","timestamp":3})", true},
      {R"({"type":"pong","timestamp":3,"agentStats":null})", true},
      {R"({"type":"quality_hint","maxBitrateKbps":2500})", false},
      {R"({"type":"select_monitor","monitorIndex":-1})", false},
      {R"({"type":"select_monitor","monitorIndex":1.0})", false},
      {R"({"type":"select_monitor","monitorIndex":1,"monitorIndex":2})", false},
      {R"({"type":"ping","timestamp":1,"type":"ping"})", false},
      {R"({"type":"ping","timestamp":1} x)", false},
      {R"({"type":"call"})", false},
      {R"({"timestamp":1})", false},
      {R"(["ping",1])", false},
      {R"({"type":"quality_hint","maxBitrateKbps":4294967296,"targetFps":1})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_control_message(c.text).has_value(), c.valid) << c.text;
  }
  // The keys come in another order than the reader's list, which shows that values are matched by
  // name.
  auto hint =
      parse_control_message(R"({"targetFps":24,"type":"quality_hint","maxBitrateKbps":2500})");
  ASSERT_TRUE(hint);
  EXPECT_EQ(std::get<QualityHint>(*hint), (QualityHint{2500, 24}));
}

class ControlChannelTest : public ::testing::Test {
 protected:
  ControlChannelTest() {
    peer::install_session_keys("c-1", "tok");
    channel = std::make_shared<rtc::FakeDataChannel>("kav-control",
                                                     rtc::EventPoster(runtime.get_executor()));
    channel->emit_open();
    std::vector<platform::MonitorInfo> list(2);
    list[1].index = 1;
    args.sender = peer::make_channel_sender(channel);
    args.monitors = std::make_shared<MonitorsCell>(list);
    args.selected_monitor = make_cell<std::uint64_t>(0);
    args.keyframe_requested = make_cell(false);
    args.target_bitrate_bps = make_cell<std::uint32_t>(1'500'000);
    args.target_fps = make_cell<std::uint32_t>(30);
    args.sent_fps = make_cell<std::uint32_t>(29);
    args.sent_kbps = make_cell<std::uint32_t>(1400);
    args.capture_width = make_cell<std::uint32_t>(1920);
    args.capture_height = make_cell<std::uint32_t>(1080);
    args.call_signal_queue = std::make_shared<CallSignalQueue>();
    args.is_elevated = [] { return false; };
  }
  void deliver(std::string_view text) {
    on_control_channel_message(args, viewer.seal("kav-control", text));
  }

  testing::SessionKeysGuard session_keys;
  // Declared before channel, whose poster uses its executor, so that it is destroyed after it.
  Runtime runtime{1};
  std::shared_ptr<rtc::FakeDataChannel> channel;
  testing::ViewerSealing viewer{"c-1", "tok"};
  ControlChannelArgs args;
};

TEST_F(ControlChannelTest, ActsOnTheTechniciansMessages) {
  struct Case {
    const char* text;
    std::uint64_t selected;
    bool keyframe;
    std::uint32_t bps;
    std::uint32_t fps;
  };
  const Case cases[] = {
      {R"({"type":"select_monitor","monitorIndex":1})", 1, true, 1'500'000, 30},
      {R"({"type":"select_monitor","monitorIndex":2})", 0, false, 1'500'000, 30},  // = count
      {R"({"type":"request_keyframe"})", 0, true, 1'500'000, 30},
      {R"({"type":"quality_hint","maxBitrateKbps":0,"targetFps":0})", 0, false, 300'000, 10},
      {R"({"type":"quality_hint","maxBitrateKbps":99999,"targetFps":240})", 0, false, 12'000'000,
       60},
      {R"({"type":"quality_hint","maxBitrateKbps":2500,"targetFps":24})", 0, false, 2'500'000, 24},
      {R"({"type":"monitors_list","monitors":[],"activeMonitorIndex":0,"isElevated":true})", 0,
       false, 1'500'000, 30},
      {"not json", 0, false, 1'500'000, 30},
  };
  for (const Case& c : cases) {
    // The cells a message may change are reset first, so each row stands alone, and an expected
    // starting value means that the message left the cell as it was.
    args.selected_monitor->store(0);
    args.keyframe_requested->store(false);
    args.target_bitrate_bps->store(1'500'000);
    args.target_fps->store(30);
    deliver(c.text);
    EXPECT_EQ(args.selected_monitor->load(), c.selected) << c.text;
    EXPECT_EQ(args.keyframe_requested->load(), c.keyframe) << c.text;
    EXPECT_EQ(args.target_bitrate_bps->load(), c.bps) << c.text;
    EXPECT_EQ(args.target_fps->load(), c.fps) << c.text;
  }
  EXPECT_TRUE(channel->sent().empty());
  // Unsealed text is dropped by the opener before any of this.
  on_control_channel_message(args, R"({"type":"request_keyframe"})");
  // The last row left the flag clear, so a set flag here could only come from the unsealed text.
  EXPECT_FALSE(args.keyframe_requested->load());
}

TEST_F(ControlChannelTest, PingIsAnsweredWithTheFiguresAndCallSignalsAreQueuedUpTo256) {
  deliver(R"({"type":"ping","timestamp":17})");
  ASSERT_EQ(channel->sent().size(), 1U);
  EXPECT_EQ(*viewer.open("kav-control", channel->sent()[0]),
            R"({"type":"pong","timestamp":17,"agentStats":{"fps":29,"bitrateKbps":1400,)"
            R"("width":1920,"height":1080,"codec":"H264","encoderName":"OpenH264"}})");
  // The queue holds 256 texts, so the last one, n = 256, is dropped and n = 255 stays at the back.
  // The spaces around the comma show that a text is queued as received and not written anew.
  for (int i = 0; i < 257; ++i) {
    deliver(R"({"type":"call_ice" , "n":)" + std::to_string(i) + "}");
  }
  const auto queued = args.call_signal_queue->take_all();
  ASSERT_EQ(queued.size(), 256U);
  EXPECT_EQ(queued.front(), R"({"type":"call_ice" , "n":0})");
  EXPECT_EQ(queued.back(), R"({"type":"call_ice" , "n":255})");
  EXPECT_EQ(channel->sent().size(), 1U);  // a call signal is never answered
}

}  // namespace
}  // namespace kav::stream
