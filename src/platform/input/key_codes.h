#pragma once

// Key tables of a US keyboard for the systems whose input layer works on other codes
// than Windows's virtual keys (X11 key codes).

#include <cstdint>

namespace kav::platform {

// What MapVirtualKeyW(vk, MAPVK_VK_TO_VSC_EX) answers on a US layout: the set-1 scan
// code with 0xE0 (or 0xE1 for Pause) in the high byte for prefixed keys; 0 when the
// keyboard has no such key.
std::uint32_t us_scan_code(std::uint16_t vk);

// The evdev key code (the Linux input code) of a set-1 scan code, E0-prefixed when
// `extended`; an extended code without a key of its own falls back to the plain one.
// 0 when there is none. X servers with the evdev rules use this code + 8.
std::uint32_t evdev_key_code(std::uint8_t scan, bool extended);

}  // namespace kav::platform
