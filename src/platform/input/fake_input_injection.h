#pragma once

// A recording input layer for tests: every event in order, a scripted virtual desktop,
// keys scripted as down, and failures scripted per event kind. Scan codes are a US
// keyboard's.

#include <cstdint>
#include <set>
#include <variant>
#include <vector>

#include "platform/input/input_injection.h"
#include "platform/input/key_codes.h"

namespace kav::platform {

class FakeInputInjection final : public InputInjection {
 public:
  using Event = std::variant<MouseInput, KeyInput>;

  VirtualDesktop virtual_desktop() override {
    ++desktop_reads;
    return desktop;
  }
  Status send_mouse(const MouseInput& input) override {
    events.emplace_back(input);
    if (fail_mouse) return fail("Access is denied. (os error 5)");
    return {};
  }
  Status send_key(const KeyInput& input) override {
    events.emplace_back(input);
    if (fail_keys) return fail("Access is denied. (os error 5)");
    return {};
  }
  std::uint32_t map_virtual_key(std::uint16_t vk) override { return us_scan_code(vk); }
  bool is_key_down(std::uint16_t vk) override { return keys_down.contains(vk); }

  VirtualDesktop desktop{0, 0, 1920, 1080};
  std::set<std::uint16_t> keys_down;
  bool fail_mouse = false;
  bool fail_keys = false;
  std::vector<Event> events;
  int desktop_reads = 0;
};

}  // namespace kav::platform
