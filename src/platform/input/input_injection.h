#pragma once

// Input injection with the meaning of Windows's SendInput: one event per call, absolute
// mouse positions 0..65535 over the virtual desktop, buttons and wheels as SendInput's
// flags, keys as a virtual-key code with the keyboard's set-1 scan code and the
// extended-key flag, and the key state of the keyboard (GetAsyncKeyState).
//
// Windows: SendInput. X11: XTest on a connection of its own (the screen is the virtual
// desktop; scan codes are mapped to X key codes). Not thread-safe: callers serialise.

#include <cstdint>
#include <memory>

#include "core/error.h"

namespace kav::platform {

// SendInput's mouse flags.
inline constexpr std::uint32_t mouse_move = 0x0001;
inline constexpr std::uint32_t mouse_left_down = 0x0002;
inline constexpr std::uint32_t mouse_left_up = 0x0004;
inline constexpr std::uint32_t mouse_right_down = 0x0008;
inline constexpr std::uint32_t mouse_right_up = 0x0010;
inline constexpr std::uint32_t mouse_middle_down = 0x0020;
inline constexpr std::uint32_t mouse_middle_up = 0x0040;
inline constexpr std::uint32_t mouse_wheel = 0x0800;
inline constexpr std::uint32_t mouse_hwheel = 0x1000;
inline constexpr std::uint32_t mouse_virtual_desk = 0x4000;
inline constexpr std::uint32_t mouse_absolute = 0x8000;

// SendInput's keyboard flags.
inline constexpr std::uint32_t key_extended = 0x0001;
inline constexpr std::uint32_t key_up = 0x0002;

// One notch of a wheel.
inline constexpr std::int32_t wheel_delta = 120;

// The bounding rectangle of all displays (GetSystemMetrics' SM_*VIRTUALSCREEN).
struct VirtualDesktop {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const VirtualDesktop&) const = default;
};

struct MouseInput {
  std::int32_t dx = 0;  // with mouse_absolute: 0..65535 over the virtual desktop
  std::int32_t dy = 0;
  std::int32_t mouse_data = 0;  // wheel amount, 120 a notch, positive forward or right
  std::uint32_t flags = 0;
  bool operator==(const MouseInput&) const = default;
};

struct KeyInput {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;  // the set-1 scan code without its prefix
  std::uint32_t flags = 0;
  bool operator==(const KeyInput&) const = default;
};

class InputInjection {
 public:
  virtual ~InputInjection() = default;

  virtual VirtualDesktop virtual_desktop() = 0;
  // An error carries the OS's reason (GetLastError on Windows).
  virtual Status send_mouse(const MouseInput& input) = 0;
  virtual Status send_key(const KeyInput& input) = 0;
  // MapVirtualKeyW(vk, MAPVK_VK_TO_VSC_EX): the scan code, 0xE0 or 0xE1 in the high byte
  // for prefixed keys; 0 for a key the keyboard does not have.
  virtual std::uint32_t map_virtual_key(std::uint16_t vk) = 0;
  // Whether the key is down on this machine now.
  virtual bool is_key_down(std::uint16_t vk) = 0;
};

std::unique_ptr<InputInjection> make_input_injection();

}  // namespace kav::platform
