// The X11 capture and input backends against an Xvfb of the test's own: what the screen
// shows arrives in the frame, an unchanged screen answers no new frame, a layout change
// loses the duplication, and XTest events reach a window as the keys and buttons meant.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/capture/desktop_duplication.h"
#include "platform/input/input_injection.h"
#include "platform/x11/xvfb_testing.h"
#include "support/env_testing.h"

// Last: Xlib defines macros (Status, True, None) that would clash with our headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace kav::platform {
namespace {

using namespace std::chrono_literals;

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// A client that paints a full-screen window: what the capture should see.
class Painter {
 public:
  explicit Painter(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    if (!display_) return;
    Display* d = display_.get();
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask;
    window_ =
        XCreateWindow(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(DisplayWidth(d, 0)),
                      static_cast<unsigned>(DisplayHeight(d, 0)), 0, CopyFromParent, InputOutput,
                      CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(d, window_);
    gc_ = XCreateGC(d, window_, 0, nullptr);
    XSync(d, False);
    XSetInputFocus(d, window_, RevertToParent, CurrentTime);
    XSync(d, False);
  }
  ~Painter() {
    if (display_) XFreeGC(display_.get(), gc_);
  }

  bool ok() const { return static_cast<bool>(display_); }
  Display* get() const { return display_.get(); }

  void fill(int x, int y, unsigned w, unsigned h, unsigned long rgb) {
    XSetForeground(get(), gc_, rgb);
    XFillRectangle(get(), window_, gc_, x, y, w, h);
    XSync(get(), False);
  }

  // How many presses of `button` the window got since the last count: every event the
  // injector's requests made is in the queue once a round trip of ours has come back.
  int presses_of(unsigned button) {
    XSync(get(), False);
    int presses = 0;
    while (XPending(get()) > 0) {
      XEvent event;
      XNextEvent(get(), &event);
      if (event.type == ButtonPress && event.xbutton.button == button) ++presses;
    }
    return presses;
  }

  // The next key or button event the window got, within about a second.
  bool next_event(XEvent& event) {
    for (int i = 0; i < 200; ++i) {
      if (XPending(get()) > 0) {
        XNextEvent(get(), &event);
        if (event.type == KeyPress || event.type == KeyRelease || event.type == ButtonPress ||
            event.type == ButtonRelease) {
          return true;
        }
        continue;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::unique_ptr<Display, DisplayCloser> display_;
  Window window_ = 0;
  GC gc_{};
};

// BGRA bytes of the pixel at x, y as 0xRRGGBB.
unsigned long pixel(const CapturedFrame& frame, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = frame.pixels().data() + y * frame.stride + x * 4;
  return (static_cast<unsigned long>(p[2]) << 16) | (static_cast<unsigned long>(p[1]) << 8) | p[0];
}

class X11BackendsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start";
    env_.set("DISPLAY", xvfb_.display());
    painter_ = std::make_unique<Painter>(xvfb_.display());
    ASSERT_TRUE(painter_->ok());
  }

  OwnXvfb xvfb_;
  kav::env::ScopedEnv env_;
  std::unique_ptr<Painter> painter_;
};

CapturedFrame expect_frame(Result<CaptureOutcome> outcome) {
  EXPECT_TRUE(outcome.has_value()) << outcome.error().long_form();
  if (!outcome) return {};
  EXPECT_TRUE(std::holds_alternative<CapturedFrame>(*outcome)) << outcome->index();
  if (!std::holds_alternative<CapturedFrame>(*outcome)) return {};
  return std::get<CapturedFrame>(std::move(*outcome));
}

TEST_F(X11BackendsTest, CaptureFollowsTheScreenAndItsLayout) {
  painter_->fill(0, 0, 640, 480, 0xFF0000);
  painter_->fill(640, 0, 640, 480, 0x00FF00);
  auto duplicator = make_desktop_duplicator({}, 50ms);
  ASSERT_TRUE(duplicator->open_output_duplication(0).has_value());
  ASSERT_EQ(duplicator->displays().size(), 1U);

  // The first capture after an open is a frame even though nothing changed since.
  CapturedFrame first = expect_frame(duplicator->capture_desktop_frame());
  ASSERT_EQ(first.width, 1280U);
  ASSERT_EQ(first.height, 480U);
  EXPECT_EQ(first.stride, 1280U * 4);
  EXPECT_EQ(first.pixels().size(), 1280U * 4 * 480);
  EXPECT_EQ(pixel(first, 10, 10), 0xFF0000U);
  EXPECT_EQ(pixel(first, 1270, 470), 0x00FF00U);

  auto idle = duplicator->capture_desktop_frame();
  ASSERT_TRUE(idle.has_value());
  EXPECT_TRUE(std::holds_alternative<NoNewFrame>(*idle));

  painter_->fill(100, 100, 50, 50, 0x0000FF);
  CapturedFrame changed = expect_frame(duplicator->capture_desktop_frame());
  EXPECT_EQ(pixel(changed, 120, 120), 0x0000FFU);

  // Two monitors now: the duplication of the old layout is lost and opened again.
  ASSERT_EQ(run_program({"xrandr", "--setmonitor", "LEFT", "640/169x480/127+0+0", "screen"}), 0);
  ASSERT_EQ(run_program({"xrandr", "--setmonitor", "RIGHT", "640/169x480/127+640+0", "none"}), 0);
  // The layout is looked at a few times a second: within a second the loss shows.
  bool lost = false;
  for (int i = 0; i < 40 && !lost; ++i) {
    auto outcome = duplicator->capture_desktop_frame();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().long_form();
    lost = std::holds_alternative<AccessLost>(*outcome);
  }
  EXPECT_TRUE(lost);
  ASSERT_EQ(duplicator->displays().size(), 2U);

  // An index past the list opens the last display.
  ASSERT_TRUE(duplicator->open_output_duplication(7).has_value());
  EXPECT_EQ(duplicator->current_index(), 1U);
  CapturedFrame right = expect_frame(duplicator->capture_desktop_frame());
  ASSERT_EQ(right.width, 640U);
  EXPECT_EQ(pixel(right, 10, 10), 0x00FF00U);

  // A change on the other monitor is no change of this one.
  painter_->fill(0, 0, 100, 100, 0xFFFFFF);
  auto elsewhere = duplicator->capture_desktop_frame();
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_TRUE(std::holds_alternative<NoNewFrame>(*elsewhere));
  // A change here while that one is still counted: the damage now spans both monitors.
  painter_->fill(1200, 400, 10, 10, 0x0000FF);
  CapturedFrame both = expect_frame(duplicator->capture_desktop_frame());
  EXPECT_EQ(pixel(both, 1200 - 640 + 5, 405), 0x0000FFU);
  painter_->fill(0, 0, 100, 100, 0x000000);
  auto left_again = duplicator->capture_desktop_frame();
  ASSERT_TRUE(left_again.has_value());
  EXPECT_TRUE(std::holds_alternative<NoNewFrame>(*left_again));
}

// A layout change is seen at the next capture, which opens again: that open counts, and
// displays() is the list it was opened against, so the capture loop can publish it. The
// index stays while its monitor exists and falls back to the last one when it is gone.
TEST_F(X11BackendsTest, AReopenAfterALayoutChangeIsAnOpenOfTheNewList) {
  ASSERT_EQ(run_program({"xrandr", "--setmonitor", "LEFT", "640/169x480/127+0+0", "screen"}), 0);
  ASSERT_EQ(run_program({"xrandr", "--setmonitor", "RIGHT", "640/169x480/127+640+0", "none"}), 0);
  auto duplicator = make_desktop_duplicator({}, 50ms);
  ASSERT_TRUE(duplicator->open_output_duplication(1).has_value());
  EXPECT_EQ(duplicator->open_count(), 1U);
  EXPECT_EQ(expect_frame(duplicator->capture_desktop_frame()).width, 640U);
  // The layout is looked at a few times a second: within a second the loss shows.
  const auto until_lost = [&] {
    for (int i = 0; i < 40; ++i) {
      auto outcome = duplicator->capture_desktop_frame();
      if (!outcome) return false;
      if (std::holds_alternative<AccessLost>(*outcome)) return true;
    }
    return false;
  };

  // The server refuses to redefine a monitor in place: both go, then come back resized.
  ASSERT_EQ(run_program({"xrandr", "--delmonitor", "LEFT"}), 0);
  ASSERT_EQ(run_program({"xrandr", "--delmonitor", "RIGHT"}), 0);
  ASSERT_EQ(run_program({"xrandr", "--setmonitor", "LEFT", "960/254x480/127+0+0", "screen"}), 0);
  ASSERT_EQ(run_program({"xrandr", "--setmonitor", "RIGHT", "320/85x480/127+960+0", "none"}), 0);
  ASSERT_TRUE(until_lost());
  EXPECT_EQ(duplicator->open_count(), 2U);
  ASSERT_EQ(duplicator->displays().size(), 2U);
  EXPECT_EQ(duplicator->displays()[0].width, 960U);
  EXPECT_EQ(duplicator->displays()[1].x, 960);
  EXPECT_EQ(duplicator->current_index(), 1U);
  EXPECT_EQ(expect_frame(duplicator->capture_desktop_frame()).width, 320U);

  ASSERT_EQ(run_program({"xrandr", "--delmonitor", "RIGHT"}), 0);
  ASSERT_TRUE(until_lost());
  EXPECT_EQ(duplicator->open_count(), 3U);
  ASSERT_EQ(duplicator->displays().size(), 1U);
  EXPECT_EQ(duplicator->displays()[0].id, "LEFT");
  EXPECT_EQ(duplicator->current_index(), 0U);
  EXPECT_EQ(expect_frame(duplicator->capture_desktop_frame()).width, 960U);
}

// Frames view the grab memory rather than copying it: a frame that is held must keep its
// picture while later grabs run, however many are held, and after the duplicator is gone.
TEST_F(X11BackendsTest, HeldFramesKeepTheirPicture) {
  auto duplicator = make_desktop_duplicator({}, 50ms);
  ASSERT_TRUE(duplicator->open_output_duplication(0).has_value());
  const unsigned long colours[] = {0x102030, 0x405060, 0x708090, 0xA0B0C0, 0xD0E0F0, 0x332211};
  std::vector<CapturedFrame> held;
  for (unsigned long colour : colours) {
    painter_->fill(0, 0, 1280, 480, colour);
    held.push_back(expect_frame(duplicator->capture_desktop_frame()));
  }
  // Dropping one in the middle hands its memory back: the next grab must not show in the
  // others either.
  held.erase(held.begin() + 2);
  painter_->fill(0, 0, 1280, 480, 0x445566);
  CapturedFrame last = expect_frame(duplicator->capture_desktop_frame());
  EXPECT_EQ(pixel(last, 5, 5), 0x445566U);
  const CapturedFrame copy = held[0];  // a copy views the same picture
  duplicator.reset();
  const unsigned long kept[] = {0x102030, 0x405060, 0xA0B0C0, 0xD0E0F0, 0x332211};
  ASSERT_EQ(held.size(), std::size(kept));
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(pixel(held[i], 5, 5), kept[i]) << i;
    EXPECT_EQ(pixel(held[i], 1279, 479), kept[i]) << i;
  }
  EXPECT_EQ(pixel(copy, 640, 240), 0x102030U);
}

TEST_F(X11BackendsTest, XTestEventsReachTheWindow) {
  auto input = make_input_injection();
  EXPECT_EQ(input->virtual_desktop(), (VirtualDesktop{0, 0, 1280, 480}));

  // 0..65535 spans the screen's first to last pixel.
  ASSERT_TRUE(input->send_mouse({65535, 0, 0, mouse_move | mouse_absolute | mouse_virtual_desk}));
  Window root = 0;
  Window child = 0;
  int x = -1;
  int y = -1;
  int wx = 0;
  int wy = 0;
  unsigned mask = 0;
  XQueryPointer(painter_->get(), DefaultRootWindow(painter_->get()), &root, &child, &x, &y, &wx,
                &wy, &mask);
  EXPECT_EQ(x, 1279);
  EXPECT_EQ(y, 0);

  ASSERT_TRUE(input->send_mouse(
      {32768, 32768, 0, mouse_move | mouse_left_down | mouse_absolute | mouse_virtual_desk}));
  ASSERT_TRUE(input->send_mouse({0, 0, -wheel_delta, mouse_wheel | mouse_absolute}));
  XEvent event;
  ASSERT_TRUE(painter_->next_event(event));
  EXPECT_EQ(event.type, ButtonPress);
  EXPECT_EQ(event.xbutton.button, 1U);
  EXPECT_EQ(event.xbutton.x_root, 640);
  EXPECT_EQ(event.xbutton.y_root, 240);
  ASSERT_TRUE(painter_->next_event(event));
  EXPECT_EQ(event.type, ButtonPress);
  EXPECT_EQ(event.xbutton.button, 5U);  // one notch back
  ASSERT_TRUE(painter_->next_event(event));
  EXPECT_EQ(event.type, ButtonRelease);

  struct KeyCase {
    std::uint16_t vk;
    bool extended;
    KeySym want;
  };
  const KeyCase keys[] = {
      {0x41, false, XK_a},         // A
      {0xA0, false, XK_Shift_L},   // left Shift
      {0x25, true, XK_Left},       // Left: E0 4B
      {0x2E, true, XK_Delete},     // Delete: E0 53
      {0xA3, true, XK_Control_R},  // right Ctrl: E0 1D
  };
  for (const KeyCase& k : keys) {
    SCOPED_TRACE(k.vk);
    const std::uint32_t scan = input->map_virtual_key(k.vk);
    const std::uint32_t flags = k.extended || (scan & 0xFE00) == 0xE000 ? key_extended : 0;
    ASSERT_TRUE(input->send_key({k.vk, static_cast<std::uint16_t>(scan & 0xFF), flags}));
    ASSERT_TRUE(painter_->next_event(event));
    EXPECT_EQ(event.type, KeyPress);
    EXPECT_EQ(XkbKeycodeToKeysym(painter_->get(), static_cast<KeyCode>(event.xkey.keycode), 0, 0),
              k.want);
    EXPECT_TRUE(input->is_key_down(k.vk));
    ASSERT_TRUE(input->send_key({k.vk, static_cast<std::uint16_t>(scan & 0xFF), flags | key_up}));
    ASSERT_TRUE(painter_->next_event(event));
    EXPECT_EQ(event.type, KeyRelease);
    EXPECT_FALSE(input->is_key_down(k.vk));
  }
}

// Wheel amounts are the sender's: however large one message is, it turns the wheel a
// bounded number of notches, and what is left below a notch still carries over.
TEST_F(X11BackendsTest, OneWheelMessageTurnsABoundedNumberOfNotches) {
  auto input = make_input_injection();
  constexpr std::uint32_t wheel = mouse_wheel | mouse_absolute | mouse_virtual_desk;
  constexpr std::uint32_t hwheel = mouse_hwheel | mouse_absolute | mouse_virtual_desk;
  struct Step {
    std::int32_t amount;
    std::uint32_t flags;
    unsigned button;
    int presses;
  };
  const Step steps[] = {
      {2147483647, wheel, 4, 32},  // leaves 7 below a notch
      {113, wheel, 4, 1},          // 7 + 113: the carried part makes a notch
      {-2147483647 - 1, wheel, 5, 32},
      {-2147483647 - 1, hwheel, 6, 32},
      {3 * wheel_delta, hwheel, 7, 3},
      {60, wheel, 4, 0},
      {60, wheel, 4, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.amount);
    ASSERT_TRUE(input->send_mouse({0, 0, step.amount, step.flags}));
    EXPECT_EQ(painter_->presses_of(step.button), step.presses);
  }
}

}  // namespace
}  // namespace kav::platform
