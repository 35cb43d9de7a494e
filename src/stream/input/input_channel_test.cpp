#include "stream/input/input_channel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "peer/session_crypto.h"
#include "platform/capture/fake_secure_desktop.h"
#include "platform/input/fake_input_injection.h"
#include "support/log_capture.h"

namespace kav::stream {
namespace {

using namespace std::chrono_literals;
using platform::KeyInput;
using platform::MonitorInfo;
using platform::MouseInput;

const std::string move_text = R"({"type":"mouse_move","monitorIndex":1,"x":0,"y":0,"seq":1})";
const std::string key_text =
    R"({"type":"key_event","action":"down","vkCode":16,"code":"ShiftLeft","extended":false,"shift":true,"ctrl":false,"alt":false,"meta":false,"seq":2})";

struct InputChannel : ::testing::Test {
  explicit InputChannel(bool remote_control = true) { make(remote_control); }

  void make(bool remote_control) {
    auto fake = std::make_unique<platform::FakeInputInjection>();
    fake->desktop = {0, 0, 3200, 1080};
    input = fake.get();
    args.session_id = "s-1";
    args.peer_alive = make_cell(true);
    args.monitors = std::make_shared<MonitorsCell>(
        std::vector<MonitorInfo>{{0, "A", "A", 1920, 1080, 0, 0, 1.0F, true},
                                 {1, "B", "B", 1280, 1024, 1920, 0, 1.0F, false}});
    args.input_injector = std::make_shared<InjectorCell>(InputInjector(std::move(fake), secure));
    args.remote_control = remote_control;
    handler = std::make_unique<InputChannelHandler>(args);
  }
  void receive(const std::string& text) {
    handler->on_input_channel_message(peer::seal_session_message(input_channel_label, text));
  }

  platform::FakeSecureDesktop secure;
  platform::FakeInputInjection* input = nullptr;
  InputChannelArgs args;
  std::unique_ptr<InputChannelHandler> handler;
  testing::LogCapture log{webrtc_peer_log_target};
};

TEST_F(InputChannel, InjectsInDeliveryOrderWithTheSessionsDisplays) {
  receive(move_text);
  receive(key_text);
  receive(key_text);
  receive(R"({"type":"mouse_move","monitorIndex":0,"x":0,"y":0})");
  ASSERT_EQ(input->events.size(), 3U);
  EXPECT_EQ(std::get<MouseInput>(input->events[0]), (MouseInput{39333, 0, 0, 0xC001}));
  EXPECT_EQ(args.input_injector->injector.held_keys().size(), 1U);
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "info First key from the viewer in session s-1",
          R"(warning Dropped an input message this version does not understand: missing key "seq")"}));

  // Once the peer is gone nothing is opened or injected any more.
  args.peer_alive->store(false);
  receive(move_text);
  receive("not json");
  EXPECT_EQ(input->events.size(), 3U);
  EXPECT_EQ(log.lines().size(), 2U);
}

TEST_F(InputChannel, BadInputInjectsNothingAndTheChannelGoesOn) {
  const std::string bad[] = {
      "",
      "{",
      "[]",
      "null",
      R"({"type":"mouse_move"})",
      R"({"type":"mouse_move","monitorIndex":99,"x":1e308,"y":-1e308,"seq":1})",  // valid
      R"({"type":"key_event","action":"down","vkCode":65536,"code":"","extended":false,"shift":false,"ctrl":false,"alt":false,"meta":false,"seq":1})",
      std::string(2000, '['),  // deeper than the reader allows
  };
  for (int i = 0; i < 10000; ++i) receive(bad[i % std::size(bad)]);
  // Only the valid (out-of-range but clamped) move got through, once per round.
  EXPECT_EQ(input->events.size(), 10000U / std::size(bad));
  for (const auto& e : input->events) {
    EXPECT_EQ(std::get<MouseInput>(e), (MouseInput{39313, 0, 0, 0xC001}));
  }
  receive(move_text);
  EXPECT_EQ(input->events.size(), 10000U / std::size(bad) + 1);
}

struct ViewOnlySession : InputChannel {
  ViewOnlySession() : InputChannel(false) {}
};

TEST_F(ViewOnlySession, InputIsDroppedWithOneWarnLine) {
  for (int i = 0; i < 5; ++i) {
    receive(move_text);
    receive(key_text);
    receive(R"({"type":"release_all_keys"})");
  }
  EXPECT_TRUE(input->events.empty());
  EXPECT_TRUE(args.input_injector->injector.held_keys().empty());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"warning Session s-1 did not ask for remote control: input "
                                      "from the viewer is dropped"}));
}

}  // namespace
}  // namespace kav::stream
