#include "stream/input/input_injector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "core/log.h"

namespace kav::stream {

namespace {

using namespace platform;

constexpr std::uint32_t pointer = mouse_absolute | mouse_virtual_desk;

// The modifiers looked for at release, in this order.
constexpr HeldKey modifiers[] = {
    {0xA0, false},  // left Shift
    {0xA1, false},  // right Shift
    {0xA2, false},  // left Ctrl
    {0xA3, true},   // right Ctrl
    {0xA4, false},  // left Alt
    {0xA5, true},   // right Alt
    {0x5B, true},   // left Windows
    {0x5C, true},   // right Windows
};

// The buttons by name, in HeldButton order.
struct ButtonFlags {
  std::string_view name;
  HeldButton held;
  std::uint32_t down;
  std::uint32_t up;
};
constexpr ButtonFlags buttons[] = {
    {"left", HeldButton::left, mouse_left_down, mouse_left_up},
    {"right", HeldButton::right, mouse_right_down, mouse_right_up},
    {"middle", HeldButton::middle, mouse_middle_down, mouse_middle_up},
};
// Held buttons find their flags by their value.
static_assert(buttons[static_cast<std::size_t>(HeldButton::left)].held == HeldButton::left &&
              buttons[static_cast<std::size_t>(HeldButton::right)].held == HeldButton::right &&
              buttons[static_cast<std::size_t>(HeldButton::middle)].held == HeldButton::middle);

std::int32_t to_absolute(double pixel, std::int32_t origin, std::int32_t size) {
  const double span = std::max(static_cast<double>(size) - 1.0, 1.0);
  const double value = std::round((pixel - origin) * 65535.0 / span);
  // Saturating, as a float-to-integer conversion out of range is undefined.
  const double saturated =
      std::clamp(value, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                 static_cast<double>(std::numeric_limits<std::int32_t>::max()));
  return std::clamp(static_cast<std::int32_t>(saturated), 0, 65535);
}

}  // namespace

std::pair<std::int32_t, std::int32_t> map_pointer_position(const std::vector<MonitorInfo>& displays,
                                                           std::uint64_t monitor_index,
                                                           std::uint64_t streamed_display, double x,
                                                           double y,
                                                           const VirtualDesktop& desktop) {
  const double fx = std::clamp(x, 0.0, 1.0);
  const double fy = std::clamp(y, 0.0, 1.0);
  double px = fx * 1919.0;
  double py = fy * 1079.0;
  if (!displays.empty()) {
    const std::uint64_t last = displays.size() - 1;
    const std::uint64_t index =
        monitor_index <= last ? monitor_index : std::min(streamed_display, last);
    const MonitorInfo& m = displays[index];
    px = m.x + fx * (static_cast<double>(m.width) - 1.0);
    py = m.y + fy * (static_cast<double>(m.height) - 1.0);
  }
  return {to_absolute(px, desktop.x, desktop.width), to_absolute(py, desktop.y, desktop.height)};
}

std::atomic<std::uint32_t>& mouse_input_failures() {
  static std::atomic<std::uint32_t> failures{0};
  return failures;
}

InputInjector::InputInjector() : InputInjector(make_input_injection(), system_secure_desktop()) {}

InputInjector::InputInjector(std::unique_ptr<InputInjection> platform,
                             const SecureDesktop& secure_desktop)
    : platform_(std::move(platform)), secure_desktop_(&secure_desktop) {}

void InputInjector::note_key_down(HeldKey key) {
  held_keys_.insert(key);
}

void InputInjector::note_key_up(HeldKey key) {
  held_keys_.erase(key);
}

void InputInjector::send_key_input(std::uint16_t vk, bool extended, bool up) {
  const std::uint32_t scan = platform_->map_virtual_key(vk);
  std::uint32_t flags = 0;
  // A prefixed scan code (E0 or E1) is an extended key whatever the sender said.
  if (extended || (scan & 0xFE00) == 0xE000) flags |= key_extended;
  if (up) flags |= key_up;
  auto sent = platform_->send_key({vk, static_cast<std::uint16_t>(scan & 0xFF), flags});
  if (!sent) {
    log::get(input_log_target)
        ->warn(
            "SendInput dropped key vk=0x{:02X} up={}: {} (elevated window in front? secure "
            "desktop: {})",
            vk, up, sent.error().text(), secure_desktop_->is_secure_desktop_active());
  }
}

void InputInjector::send_mouse_input(std::int32_t dx, std::int32_t dy, std::int32_t mouse_data,
                                     std::uint32_t flags) {
  auto sent = platform_->send_mouse({dx, dy, mouse_data, flags});
  if (sent) return;
  const std::uint32_t n = mouse_input_failures().fetch_add(1);
  if (n % 500 == 0) {
    log::get(input_log_target)
        ->warn("SendInput dropped mouse input ({} so far): {}", n + 1, sent.error().text());
  }
}

Status InputInjector::inject_input(const InputMessage& message,
                                   const std::vector<MonitorInfo>& displays,
                                   std::uint64_t streamed_display) {
  auto position = [&](std::uint64_t index, double x, double y) {
    // Read for every message: displays come and go.
    return map_pointer_position(displays, index, streamed_display, x, y,
                                platform_->virtual_desktop());
  };
  if (const auto* move = std::get_if<MouseMove>(&message)) {
    auto [dx, dy] = position(move->monitor_index, move->x, move->y);
    send_mouse_input(dx, dy, 0, pointer | mouse_move);
  } else if (const auto* button = std::get_if<MouseButton>(&message)) {
    const auto* row = std::find_if(std::begin(buttons), std::end(buttons),
                                   [&](const ButtonFlags& b) { return b.name == button->button; });
    const std::string_view a = button->action;
    std::vector<std::uint32_t> events;
    if (row == std::end(buttons)) {
      // not a button we know: nothing is sent
    } else if (a == "down") {
      events = {row->down};
      held_buttons_.insert(row->held);
    } else if (a == "up") {
      events = {row->up};
      held_buttons_.erase(row->held);
    } else if (a == "dblclick" && row->held == HeldButton::left) {
      events = {row->down, row->up, row->down, row->up};
      held_buttons_.erase(row->held);
    }
    if (!events.empty()) {
      auto [dx, dy] = position(button->monitor_index, button->x, button->y);
      for (std::uint32_t e : events) send_mouse_input(dx, dy, 0, pointer | mouse_move | e);
    }
  } else if (const auto* wheel = std::get_if<MouseWheel>(&message)) {
    if (wheel->delta_y != 0 || wheel->delta_x != 0) {
      auto [dx, dy] = position(wheel->monitor_index, wheel->x, wheel->y);
      // No move flag: the wheel turns where the pointer is.
      if (wheel->delta_y != 0) send_mouse_input(dx, dy, wheel->delta_y, pointer | mouse_wheel);
      if (wheel->delta_x != 0) send_mouse_input(dx, dy, wheel->delta_x, pointer | mouse_hwheel);
    }
  } else if (const auto* key = std::get_if<KeyEvent>(&message)) {
    const HeldKey held{key->vk_code, key->extended};
    if (key->action == "up") {
      note_key_up(held);
      send_key_input(held.vk, held.extended, true);
    } else {
      note_key_down(held);
      send_key_input(held.vk, held.extended, false);
    }
  } else {
    release_held_keys();
  }
  return {};
}

std::vector<HeldKey> InputInjector::release_held_keys() {
  std::vector<HeldKey> released(held_keys_.begin(), held_keys_.end());
  held_keys_.clear();
  for (const HeldKey& modifier : modifiers) {
    if (!platform_->is_key_down(modifier.vk)) continue;
    if (std::find(released.begin(), released.end(), modifier) != released.end()) continue;
    log::get(input_log_target)
        ->info("Releasing modifier vk=0x{:02X} left down on this PC", modifier.vk);
    released.push_back(modifier);
  }
  for (const HeldKey& key : released) send_key_input(key.vk, key.extended, true);
  return released;
}

std::vector<HeldButton> InputInjector::release_held_buttons() {
  std::vector<HeldButton> released(held_buttons_.begin(), held_buttons_.end());
  held_buttons_.clear();
  for (HeldButton button : released) {
    // No move flag: the button goes up where the pointer is.
    send_mouse_input(0, 0, 0, pointer | buttons[static_cast<std::size_t>(button)].up);
  }
  return released;
}

}  // namespace kav::stream
