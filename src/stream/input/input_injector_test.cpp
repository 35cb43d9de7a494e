#include "stream/input/input_injector.h"

#include <gtest/gtest.h>

#include <memory>
#include <variant>
#include <vector>

#include "platform/capture/fake_secure_desktop.h"
#include "platform/input/fake_input_injection.h"
#include "support/log_capture.h"

namespace kav::stream {
namespace {

using platform::FakeInputInjection;
using platform::KeyInput;
using platform::MonitorInfo;
using platform::MouseInput;
using platform::VirtualDesktop;

const std::vector<MonitorInfo> one_display{{0, "A", "A", 1920, 1080, 0, 0, 1.0F, true}};
const std::vector<MonitorInfo> two_displays{
    {0, "A", "A", 1920, 1080, 0, 0, 1.0F, true},
    {1, "B", "B", 1280, 1024, 1920, 0, 1.0F, false},
};

// LEFT 960 wide with RIGHT beside it, as left after RIGHT went away.
const std::vector<MonitorInfo> left_only{{0, "LEFT", "LEFT", 960, 1025, 0, 0, 1.0F, true}};
const std::vector<MonitorInfo> none;

TEST(MapPointerPosition, FractionsLandOnTheVirtualDesktop) {
  struct Case {
    const std::vector<MonitorInfo>* displays;
    std::uint64_t index;
    std::uint64_t streamed;
    double x, y;
    VirtualDesktop desktop;
    std::int32_t want_x, want_y;
  };
  const VirtualDesktop single{0, 0, 1920, 1080};
  const VirtualDesktop wide{0, 0, 3200, 1080};
  const VirtualDesktop left{0, 0, 960, 1025};
  const Case cases[] = {
      {&one_display, 0, 0, 0.5, 0.5, single, 32768, 32768},  // 959.5 -> 32767.5, away from zero
      {&one_display, 0, 0, 1, 1, single, 65535, 65535},
      {&one_display, 0, 0, 1.7, 0, single, 65535, 0},  // clamped to the display
      {&one_display, 0, 0, -3, 0, single, 0, 0},
      {&two_displays, 1, 0, 0, 0, wide, 39333, 0},
      {&two_displays, 1, 0, 1, 1, wide, 65535, 62134},
      // A display past the list: the one streamed, the last one when that is gone too.
      {&two_displays, 7, 1, 0, 0, wide, 39333, 0},
      {&two_displays, 7, 9, 1, 1, wide, 65535, 62134},
      {&left_only, 1, 0, 0.5, 0.5, left, 32768, 32768},  // 479.5, 512 on LEFT, not 959.5, 539.5
      // No display at all: 1920 x 1080 at 0,0.
      {&none, 0, 0, 1, 1, wide, 39313, 65535},
      // A desktop that starts left of the primary display, and one of a single pixel.
      {&one_display, 0, 0, 0, 0, {-1280, 0, 3200, 1080}, 26222, 0},
      {&one_display, 0, 0, 1, 1, {0, 0, 1, 1}, 65535, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.index << " " << c.x << "," << c.y);
    auto [x, y] = map_pointer_position(*c.displays, c.index, c.streamed, c.x, c.y, c.desktop);
    EXPECT_EQ(x, c.want_x);
    EXPECT_EQ(y, c.want_y);
  }
}

struct Injector : ::testing::Test {
  Injector() {
    auto fake = std::make_unique<FakeInputInjection>();
    input = fake.get();
    injector.emplace(std::move(fake), secure);
  }

  std::vector<MouseInput> mouse() const {
    std::vector<MouseInput> out;
    for (const auto& e : input->events) {
      if (auto* m = std::get_if<MouseInput>(&e)) out.push_back(*m);
    }
    return out;
  }
  std::vector<KeyInput> keys() const {
    std::vector<KeyInput> out;
    for (const auto& e : input->events) {
      if (auto* k = std::get_if<KeyInput>(&e)) out.push_back(*k);
    }
    return out;
  }
  void inject(const InputMessage& message, const std::vector<MonitorInfo>& displays = one_display) {
    ASSERT_TRUE(injector->inject_input(message, displays).has_value());
  }

  platform::FakeSecureDesktop secure;
  FakeInputInjection* input = nullptr;
  std::optional<InputInjector> injector;
};

TEST_F(Injector, MouseMessagesBecomeSendInputEvents) {
  inject(MouseMove{0, 0.5, 0.5, 1});
  inject(MouseButton{0, "left", "dblclick", 0, 0, 2});
  inject(MouseButton{0, "right", "down", 1, 1, 3});
  inject(MouseButton{0, "middle", "up", 1, 1, 3});
  inject(MouseButton{0, "right", "dblclick", 0, 0, 4});  // sends nothing
  inject(MouseButton{0, "Left", "down", 0, 0, 4});       // names are case-sensitive
  inject(MouseWheel{0, 120, 120, 0, 0, 5});
  inject(MouseWheel{0, 0, -120, 0, 0, 6});
  inject(MouseWheel{0, 0, 0, 0, 0, 7});  // sends nothing
  const std::vector<MouseInput> want{
      {32768, 32768, 0, 0xC001}, {0, 0, 0, 0xC003},   {0, 0, 0, 0xC005},
      {0, 0, 0, 0xC003},         {0, 0, 0, 0xC005},   {65535, 65535, 0, 0xC009},
      {65535, 65535, 0, 0xC041}, {0, 0, 120, 0xC800}, {0, 0, 120, 0xD000},
      {0, 0, -120, 0xC800},
  };
  EXPECT_EQ(mouse(), want);
  // The virtual desktop is read again for every message that sends.
  EXPECT_EQ(input->desktop_reads, 6);
}

TEST_F(Injector, KeysAreSentByVirtualKeyWithTheirScanCodeAndRemembered) {
  inject(KeyEvent{"down", 0x41, "KeyA", false});
  inject(KeyEvent{"keydown", 0x41, "KeyA", false});  // anything but "up" presses
  inject(KeyEvent{"up", 0x41, "KeyA", false});
  EXPECT_TRUE(injector->held_keys().empty());
  inject(KeyEvent{"up", 0x42, "KeyB", false});      // never pressed: still sent
  inject(KeyEvent{"down", 0x2E, "Delete", false});  // E0 53: extended by its scan code
  inject(KeyEvent{"down", 0x0D, "NumpadEnter", true});
  inject(KeyEvent{"down", 0x0D, "Enter", false});  // another key than the extended one
  const std::vector<KeyInput> want{
      {0x41, 0x1E, 0}, {0x41, 0x1E, 0}, {0x41, 0x1E, 2}, {0x42, 0x30, 2},
      {0x2E, 0x53, 1}, {0x0D, 0x1C, 1}, {0x0D, 0x1C, 0},
  };
  EXPECT_EQ(keys(), want);
  EXPECT_EQ(injector->held_keys(), (std::set<HeldKey>{{0x0D, false}, {0x0D, true}, {0x2E, false}}));
}

TEST_F(Injector, ReleaseLetsGoOfHeldKeysThenModifiersFoundDown) {
  testing::LogCapture log(input_log_target);
  inject(KeyEvent{"down", 0xA3, "ControlRight", true});
  inject(KeyEvent{"down", 0x41, "KeyA", false});
  input->keys_down = {0xA3, 0xA0, 0x5C};
  input->events.clear();
  inject(ReleaseAllKeys{});
  // Held keys in the set's order, then the modifiers not already released, in table order.
  const std::vector<KeyInput> want{
      {0x41, 0x1E, 2}, {0xA3, 0x1D, 3}, {0xA0, 0x2A, 2}, {0x5C, 0x5C, 3}};
  EXPECT_EQ(keys(), want);
  EXPECT_TRUE(injector->held_keys().empty());
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"info Releasing modifier vk=0xA0 left down on this PC",
                                      "info Releasing modifier vk=0x5C left down on this PC"}));

  input->keys_down.clear();
  input->events.clear();
  EXPECT_TRUE(injector->release_held_keys().empty());
  EXPECT_TRUE(input->events.empty());
}

TEST_F(Injector, ButtonsPressedAreRememberedAndLetGoInTheirOrder) {
  inject(MouseButton{0, "middle", "down", 0, 0, 1});
  inject(MouseButton{0, "right", "down", 0, 0, 2});
  inject(MouseButton{0, "left", "down", 0, 0, 3});
  inject(MouseButton{0, "left", "down", 0, 0, 4});  // held once
  inject(MouseButton{0, "right", "up", 0, 0, 5});
  inject(MouseButton{0, "right", "down", 0, 0, 6});
  inject(MouseButton{0, "Left", "up", 0, 0, 7});  // no such button: left stays down
  EXPECT_EQ(injector->held_buttons(),
            (std::set<HeldButton>{HeldButton::left, HeldButton::right, HeldButton::middle}));
  // release_all_keys is about keys: the buttons stay down.
  inject(ReleaseAllKeys{});
  EXPECT_EQ(injector->held_buttons().size(), 3U);

  input->events.clear();
  EXPECT_EQ(injector->release_held_buttons(),
            (std::vector<HeldButton>{HeldButton::left, HeldButton::right, HeldButton::middle}));
  // Up where the pointer is: no move flag, no position.
  EXPECT_EQ(mouse(),
            (std::vector<MouseInput>{{0, 0, 0, 0xC004}, {0, 0, 0, 0xC010}, {0, 0, 0, 0xC040}}));
  EXPECT_TRUE(injector->held_buttons().empty());

  // A double click ends up; an up lets go of a held button; nothing held sends nothing.
  inject(MouseButton{0, "left", "down", 0, 0, 8});
  inject(MouseButton{0, "left", "dblclick", 0, 0, 9});
  inject(MouseButton{0, "middle", "down", 0, 0, 10});
  inject(MouseButton{0, "middle", "up", 0, 0, 11});
  input->events.clear();
  EXPECT_TRUE(injector->release_held_buttons().empty());
  EXPECT_TRUE(input->events.empty());
}

TEST_F(Injector, FailedEventsAreLoggedAndTheRestStillSent) {
  testing::LogCapture log(input_log_target);
  input->fail_keys = true;
  secure.set(true);
  inject(KeyEvent{"down", 0x25, "ArrowLeft", false});
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "warning SendInput dropped key vk=0x25 up=false: Access is denied. (os "
                "error 5) (elevated window in front? secure desktop: true)"}));
  // A key whose press failed is still held, and released later.
  EXPECT_EQ(injector->held_keys(), (std::set<HeldKey>{{0x25, false}}));

  input->fail_mouse = true;
  const std::uint32_t before = mouse_input_failures().load();
  // Every event of a message is tried; every 500th failure of the process is logged.
  for (int i = 0; i < 250; ++i) inject(MouseButton{0, "left", "dblclick", 0, 0, 1});
  EXPECT_EQ(mouse().size(), 1000U);
  EXPECT_EQ(mouse_input_failures().load(), before + 1000);
  std::vector<std::string> want;
  for (std::uint32_t n = before; n < before + 1000; ++n) {
    if (n % 500 == 0) {
      want.push_back(fmt::format(
          "warning SendInput dropped mouse input ({} so far): Access is denied. (os error 5)",
          n + 1));
    }
  }
  EXPECT_EQ(log.starting_with("warning SendInput dropped mouse"), want);
}

}  // namespace
}  // namespace kav::stream
