// The capture loop and the input channel over the X11 backends, on an Xvfb of the test's
// own whose monitors xrandr defines: a selected display that goes away.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "peer/session_crypto.h"
#include "platform/capture/fake_secure_desktop.h"
#include "platform/x11/xvfb_testing.h"
#include "rtc/testing/rtc_testing.h"
#include "stream/capture_loop.h"
#include "stream/input/input_channel.h"
#include "support/env_testing.h"

// Last: Xlib defines macros (Status, True, None) that would clash with our headers.
#include <X11/Xlib.h>
#undef Status

namespace kav::stream {
namespace {

using namespace std::chrono_literals;
using platform::run_program;

class NoTrack final : public rtc::LocalVideoTrack {
 public:
  Status write_sample(std::span<const std::uint8_t>, std::chrono::nanoseconds) override {
    return {};
  }
  void set_on_keyframe_request(std::function<void(rtc::KeyframeRequest)>) override {}
};

// Where the X pointer is now.
std::pair<int, int> pointer(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return {-1, -1};
  Window root = 0, child = 0;
  int x = -1, y = -1, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask);
  XCloseDisplay(d);
  return {x, y};
}

// LEFT 960 wide and RIGHT 320 wide beside it; RIGHT is streamed, then removed. The stream
// falls back to LEFT, which becomes the selection, and the technician's pointer for display
// 1 lands on LEFT's centre, the picture shown, not on a 1920 x 1080 area at the origin.
TEST(CaptureLoopOnX11, AGoneDisplayFallsBackAndThePointerLandsOnThePictureShown) {
  platform::OwnXvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  env::ScopedEnv env;
  env.set("DISPLAY", xvfb.display());
  ASSERT_EQ(run_program({"xrandr", "--setmonitor", "LEFT", "960/254x480/127+0+0", "screen"}), 0);
  ASSERT_EQ(run_program({"xrandr", "--setmonitor", "RIGHT", "320/85x480/127+960+0", "none"}), 0);

  StreamControls controls = make_stream_controls();
  controls.monitors = std::make_shared<MonitorsCell>(std::vector<platform::MonitorInfo>{});
  controls.selected_monitor->store(1);
  platform::FakeSecureDesktop secure;
  CaptureLoopArgs args =
      capture_loop_args(controls, std::make_shared<NoTrack>(), std::chrono::steady_clock::now());
  args.platform.list_monitors = [] { return std::vector<platform::MonitorInfo>{}; };
  args.platform.secure_desktop = &secure;
  std::thread loop([&] { run_capture_loop(std::move(args)); });
  const auto stop_loop = [&] {
    controls.stop->store(true);
    loop.join();
  };

  const bool on_right =
      rtc::testing::wait_until([&] { return controls.capture_width->load() == 320; }, 10s);
  ASSERT_EQ(run_program({"xrandr", "--delmonitor", "RIGHT"}), 0);
  const bool fell_back = rtc::testing::wait_until(
      [&] {
        return controls.selected_monitor->load() == 0 && controls.capture_width->load() == 960;
      },
      10s);
  if (!on_right || !fell_back) stop_loop();
  ASSERT_TRUE(on_right) << "the stream never showed RIGHT";
  ASSERT_TRUE(fell_back) << "selected " << controls.selected_monitor->load() << ", captured "
                         << controls.capture_width->load() << " wide";
  EXPECT_EQ(controls.monitors->size(), 1U);

  InputChannelHandler input(InputChannelArgs{
      .session_id = "s-1",
      .peer_alive = controls.peer_alive,
      .monitors = controls.monitors,
      .selected_monitor = controls.selected_monitor,
      .input_injector = std::make_shared<InjectorCell>(InputInjector()),
      .remote_control = true,
  });
  input.on_input_channel_message(peer::seal_session_message(
      input_channel_label, R"({"type":"mouse_move","monitorIndex":1,"x":0.5,"y":0.5,"seq":1})"));
  const auto [x, y] = pointer(xvfb.display());
  EXPECT_NEAR(x, 479.5, 1) << "the pointer is not on LEFT's centre";
  EXPECT_NEAR(y, 239.5, 1);
  // RIGHT comes back: the stream stays where the selection now is.
  ASSERT_EQ(run_program({"xrandr", "--setmonitor", "RIGHT", "320/85x480/127+960+0", "none"}), 0);
  EXPECT_TRUE(rtc::testing::wait_until([&] { return controls.monitors->size() == 2; }, 10s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(controls.capture_width->load(), 960U);
  stop_loop();
}

}  // namespace
}  // namespace kav::stream
