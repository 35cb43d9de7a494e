// Input injection on X11 through XTest, on a display connection of its own. The X screen
// is the virtual desktop; absolute positions map back to its pixels exactly as they were
// mapped onto 0..65535. Keys go by their scan code (the X server's evdev key codes), so
// the result does not depend on the X keyboard layout's symbols.

#include "platform/input/input_injection.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "platform/input/key_codes.h"
#include "platform/x11/x11_connection.h"

// Last: Xlib defines macros (Status, True, None) that would clash with our headers.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

// Xlib's Status is a macro for int; ours is the error type.
#undef Status

namespace kav::platform {

namespace {

constexpr std::uint16_t vk_pause = 0x13;
constexpr std::uint32_t evdev_pause = 119;
// X servers with the evdev rules number their keys from 8.
constexpr std::uint32_t evdev_offset = 8;

// The most notches one wheel message turns. A real wheel gives a browser a few notches
// between two wheel events, a free-spinning one flung hard a dozen or two; 32 keeps all of
// that. The amount itself is the sender's to choose (a deltaY of 2^31 - 1 is 17.9 million
// notches, half a minute of XTest requests with the injector's lock held and the session's
// teardown waiting behind it), so what lies beyond is dropped: one message is injected in
// milliseconds whatever it says.
constexpr std::int64_t max_notches_per_message = 32;

class XTestInjection final : public InputInjection {
 public:
  VirtualDesktop virtual_desktop() override {
    if (!connect()) return {};
    Display* d = connection_->get();
    return {0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
  }

  Status send_mouse(const MouseInput& input) override {
    if (auto connected = connect(); !connected) return connected;
    Display* d = connection_->get();
    if ((input.flags & mouse_move) != 0) {
      int x = input.dx;
      int y = input.dy;
      if ((input.flags & mouse_absolute) != 0) {
        const VirtualDesktop desktop = virtual_desktop();
        x = desktop.x + to_pixel(input.dx, desktop.width);
        y = desktop.y + to_pixel(input.dy, desktop.height);
        if (!XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime)) {
          return fail("XTestFakeMotionEvent failed");
        }
      } else if (!XTestFakeRelativeMotionEvent(d, x, y, CurrentTime)) {
        return fail("XTestFakeRelativeMotionEvent failed");
      }
    }
    // X buttons: 1 left, 2 middle, 3 right, 4/5 wheel forward/back, 6/7 wheel left/right.
    const std::pair<std::uint32_t, std::pair<unsigned, bool>> buttons[] = {
        {mouse_left_down, {1, true}}, {mouse_left_up, {1, false}},    {mouse_right_down, {3, true}},
        {mouse_right_up, {3, false}}, {mouse_middle_down, {2, true}}, {mouse_middle_up, {2, false}},
    };
    for (const auto& [flag, button] : buttons) {
      if ((input.flags & flag) == 0) continue;
      if (!XTestFakeButtonEvent(d, button.first, button.second ? True : False, CurrentTime)) {
        return fail("XTestFakeButtonEvent failed");
      }
    }
    if ((input.flags & mouse_wheel) != 0) {
      if (auto sent = wheel(vertical_rest_, input.mouse_data, 4, 5); !sent) return sent;
    }
    if ((input.flags & mouse_hwheel) != 0) {
      if (auto sent = wheel(horizontal_rest_, input.mouse_data, 7, 6); !sent) return sent;
    }
    // Like SendInput, answer once the events are in the input stream: a client that asks
    // next (where the pointer is, which keys are down) sees them.
    XSync(d, False);
    return {};
  }

  Status send_key(const KeyInput& input) override {
    if (auto connected = connect(); !connected) return connected;
    Display* d = connection_->get();
    const std::uint32_t code = key_code(input.vk, static_cast<std::uint8_t>(input.scan),
                                        (input.flags & key_extended) != 0);
    if (code == 0) return fail(fmt::format("no X key code for scan code 0x{:02X}", input.scan));
    if (!XTestFakeKeyEvent(d, code, (input.flags & key_up) != 0 ? False : True, CurrentTime)) {
      return fail("XTestFakeKeyEvent failed");
    }
    // Like SendInput, answer once the events are in the input stream: a client that asks
    // next (where the pointer is, which keys are down) sees them.
    XSync(d, False);
    return {};
  }

  std::uint32_t map_virtual_key(std::uint16_t vk) override { return us_scan_code(vk); }

  bool is_key_down(std::uint16_t vk) override {
    if (!connect()) return false;
    const std::uint32_t scan = us_scan_code(vk);
    const std::uint32_t code =
        key_code(vk, static_cast<std::uint8_t>(scan & 0xFF), (scan & 0xFE00) == 0xE000);
    if (code == 0) return false;
    char keys[32] = {};
    XQueryKeymap(connection_->get(), keys);
    return (static_cast<unsigned char>(keys[code / 8]) >> (code % 8) & 1) != 0;
  }

 private:
  Status connect() {
    if (connection_) return {};
    auto connection = x11::Connection::open();
    if (!connection) return fail(connection.error());
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(connection->get(), &event_base, &error_base, &major, &minor)) {
      return fail(fmt::format("X display {} has no XTEST", connection->name()));
    }
    Display* d = connection->get();
    XDisplayKeycodes(d, &min_key_code_, &max_key_code_);
    connection_ = std::move(*connection);
    return {};
  }

  // The pixel that 0..65535 stood for: the inverse of (p * 65535 / (size - 1)).
  static int to_pixel(std::int32_t normalized, std::int32_t size) {
    if (size <= 1) return 0;
    return static_cast<int>(std::lround(static_cast<double>(normalized) * (size - 1) / 65535.0));
  }

  std::uint32_t key_code(std::uint16_t vk, std::uint8_t scan, bool extended) const {
    // Pause comes as E1 1D, which shares its last byte with Ctrl.
    std::uint32_t evdev = vk == vk_pause ? evdev_pause : evdev_key_code(scan, extended);
    if (evdev == 0) return 0;
    std::uint32_t code = evdev + evdev_offset;
    if (code < static_cast<std::uint32_t>(min_key_code_) ||
        code > static_cast<std::uint32_t>(max_key_code_)) {
      return 0;
    }
    return code;
  }

  // X wheels move by whole notches; what is left of a smaller amount waits for the next
  // event in the same direction. Whole notches past the bound are dropped, not carried.
  Status wheel(std::int32_t& rest, std::int32_t amount, unsigned forward, unsigned back) {
    if ((rest > 0 && amount < 0) || (rest < 0 && amount > 0)) rest = 0;
    std::int64_t total = static_cast<std::int64_t>(rest) + amount;
    std::int64_t notches = total / wheel_delta;
    rest = static_cast<std::int32_t>(total - notches * wheel_delta);
    Display* d = connection_->get();
    const unsigned button = notches > 0 ? forward : back;
    const std::int64_t clicks =
        std::min<std::int64_t>(std::llabs(notches), max_notches_per_message);
    for (std::int64_t i = 0; i < clicks; ++i) {
      if (!XTestFakeButtonEvent(d, button, True, CurrentTime) ||
          !XTestFakeButtonEvent(d, button, False, CurrentTime)) {
        return fail("XTestFakeButtonEvent failed");
      }
    }
    return {};
  }

  std::optional<x11::Connection> connection_;
  int min_key_code_ = 0;
  int max_key_code_ = 0;
  std::int32_t vertical_rest_ = 0;
  std::int32_t horizontal_rest_ = 0;
};

}  // namespace

std::unique_ptr<InputInjection> make_input_injection() {
  return std::make_unique<XTestInjection>();
}

}  // namespace kav::platform
