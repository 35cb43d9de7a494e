#include "stream/input/input_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <spdlog/sinks/base_sink.h>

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
const std::string button_text =
    R"({"type":"mouse_button","monitorIndex":0,"button":"left","action":"down","x":0,"y":0,"seq":3})";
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
    args.selected_monitor = make_cell<std::uint64_t>(0);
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

// The technician still points at a display that went away: the pointer lands on the display
// streamed in its place, whose picture the technician sees.
TEST_F(InputChannel, APointerForADisplayThatWentAwayLandsOnTheStreamedOne) {
  const std::string centre_of_1 =
      R"({"type":"mouse_move","monitorIndex":1,"x":0.5,"y":0.5,"seq":1})";
  args.selected_monitor->store(1);
  receive(R"({"type":"mouse_move","monitorIndex":5,"x":0,"y":0,"seq":1})");
  args.monitors->replace({{0, "LEFT", "LEFT", 960, 1025, 0, 0, 1.0F, true}});
  args.selected_monitor->store(0);
  receive(centre_of_1);
  ASSERT_EQ(input->events.size(), 2U);
  EXPECT_EQ(std::get<MouseInput>(input->events[0]), (MouseInput{39333, 0, 0, 0xC001}));
  // 479.5, 512 on LEFT (of a desktop 3200 wide), not 959.5, 539.5 of a default display.
  EXPECT_EQ(std::get<MouseInput>(input->events[1]), (MouseInput{9823, 31097, 0, 0xC001}));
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

// The session's teardown as far as input goes: the handler is told to stop, then what it
// holds is let go under the injector's lock.
void tear_down(const InputChannelArgs& args) {
  args.peer_alive->store(false);
  std::lock_guard lock(args.input_injector->mutex);
  (void)args.input_injector->injector.release_held_keys();
  (void)args.input_injector->injector.release_held_buttons();
}

// Calls `on_line` with every line a logger writes, on the writing thread: a test parks a
// handler at a line it logs.
class LineHook final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LineHook(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    on_line_(std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::function<void(std::string_view)> on_line_;
};

// Whether a key or button was left down: the last event for it was a press.
bool left_down(const std::vector<platform::FakeInputInjection::Event>& events) {
  bool key_down = false;
  bool button_down = false;
  for (const auto& e : events) {
    if (const auto* k = std::get_if<KeyInput>(&e)) key_down = (k->flags & platform::key_up) == 0;
    if (const auto* m = std::get_if<MouseInput>(&e)) {
      if ((m->flags & platform::mouse_left_down) != 0) button_down = true;
      if ((m->flags & platform::mouse_left_up) != 0) button_down = false;
    }
  }
  return key_down || button_down;
}

TEST_F(InputChannel, AMessagePastTheFirstCheckInjectsNothingOnceTeardownRan) {
  // The handler logs the first key after its peer check and before it takes the injector:
  // parked there, it waits while the whole teardown runs on this thread.
  std::promise<void> parked;
  std::promise<void> resume;
  auto hook = std::make_shared<LineHook>([&](std::string_view line) {
    if (!line.starts_with("First key from the viewer")) return;
    parked.set_value();
    resume.get_future().wait();
  });
  auto logger = log::get(webrtc_peer_log_target);
  logger->sinks().push_back(hook);
  const std::string sealed = peer::seal_session_message(input_channel_label, key_text);
  std::thread handler_thread([&] { handler->on_input_channel_message(sealed); });
  // Not a pace: only a guard for a handler that never reaches the line (it then ends by
  // itself).
  const bool reached = parked.get_future().wait_for(10s) == std::future_status::ready;
  tear_down(args);
  resume.set_value();
  handler_thread.join();
  std::erase(logger->sinks(), hook);
  ASSERT_TRUE(reached) << "the handler never logged the first key";

  EXPECT_TRUE(input->events.empty());
  EXPECT_TRUE(args.input_injector->injector.held_keys().empty());
}

TEST_F(InputChannel, TeardownRacingAKeyAndAButtonLeavesNothingDown) {
  const std::string key = peer::seal_session_message(input_channel_label, key_text);
  const std::string button = peer::seal_session_message(input_channel_label, button_text);
  for (int round = 0; round < 1000; ++round) {
    make(true);
    std::atomic<int> ready{0};
    auto start_together = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread viewer([&] {
      start_together();
      handler->on_input_channel_message(key);
      handler->on_input_channel_message(button);
    });
    std::thread teardown([&] {
      start_together();
      tear_down(args);
    });
    viewer.join();
    teardown.join();
    ASSERT_FALSE(left_down(input->events)) << "round " << round;
    ASSERT_TRUE(args.input_injector->injector.held_keys().empty()) << "round " << round;
    ASSERT_TRUE(args.input_injector->injector.held_buttons().empty()) << "round " << round;
  }
}

}  // namespace
}  // namespace kav::stream
