#include "platform/input/key_codes.h"

#include <array>
#include <utility>

namespace kav::platform {

namespace {

constexpr std::pair<std::uint16_t, std::uint32_t> scan_of_vk[] = {
    {0x08, 0x0E},    // Backspace
    {0x09, 0x0F},    // Tab
    {0x0D, 0x1C},    // Enter
    {0x10, 0x2A},    // Shift
    {0x11, 0x1D},    // Ctrl
    {0x12, 0x38},    // Alt
    {0x13, 0xE11D},  // Pause
    {0x14, 0x3A},    // Caps Lock
    {0x1B, 0x01},    // Escape
    {0x20, 0x39},    // Space
    {0x21, 0xE049},  // Page Up
    {0x22, 0xE051},  // Page Down
    {0x23, 0xE04F},  // End
    {0x24, 0xE047},  // Home
    {0x25, 0xE04B},  // Left
    {0x26, 0xE048},  // Up
    {0x27, 0xE04D},  // Right
    {0x28, 0xE050},  // Down
    {0x2C, 0xE037},  // Print Screen
    {0x2D, 0xE052},  // Insert
    {0x2E, 0xE053},  // Delete
    {0x30, 0x0B},    // 0
    {0x31, 0x02},   {0x32, 0x03}, {0x33, 0x04}, {0x34, 0x05}, {0x35, 0x06}, {0x36, 0x07},
    {0x37, 0x08},   {0x38, 0x09}, {0x39, 0x0A},  // 1..9
    {0x41, 0x1E},   {0x42, 0x30}, {0x43, 0x2E}, {0x44, 0x20}, {0x45, 0x12}, {0x46, 0x21},
    {0x47, 0x22},   {0x48, 0x23}, {0x49, 0x17}, {0x4A, 0x24}, {0x4B, 0x25}, {0x4C, 0x26},
    {0x4D, 0x32},   {0x4E, 0x31}, {0x4F, 0x18}, {0x50, 0x19}, {0x51, 0x10}, {0x52, 0x13},
    {0x53, 0x1F},   {0x54, 0x14}, {0x55, 0x16}, {0x56, 0x2F}, {0x57, 0x11}, {0x58, 0x2D},
    {0x59, 0x15},   {0x5A, 0x2C},  // A..Z
    {0x5B, 0xE05B},                // left Windows
    {0x5C, 0xE05C},                // right Windows
    {0x5D, 0xE05D},                // Menu
    {0x60, 0x52},   {0x61, 0x4F}, {0x62, 0x50}, {0x63, 0x51}, {0x64, 0x4B}, {0x65, 0x4C},
    {0x66, 0x4D},   {0x67, 0x47}, {0x68, 0x48}, {0x69, 0x49},  // keypad 0..9
    {0x6A, 0x37},                                              // keypad *
    {0x6B, 0x4E},                                              // keypad +
    {0x6D, 0x4A},                                              // keypad -
    {0x6E, 0x53},                                              // keypad .
    {0x6F, 0xE035},                                            // keypad /
    {0x70, 0x3B},   {0x71, 0x3C}, {0x72, 0x3D}, {0x73, 0x3E}, {0x74, 0x3F}, {0x75, 0x40},
    {0x76, 0x41},   {0x77, 0x42}, {0x78, 0x43}, {0x79, 0x44},  // F1..F10
    {0x7A, 0x57},                                              // F11
    {0x7B, 0x58},                                              // F12
    {0x90, 0xE045},                                            // Num Lock
    {0x91, 0x46},                                              // Scroll Lock
    {0xA0, 0x2A},                                              // left Shift
    {0xA1, 0x36},                                              // right Shift
    {0xA2, 0x1D},                                              // left Ctrl
    {0xA3, 0xE01D},                                            // right Ctrl
    {0xA4, 0x38},                                              // left Alt
    {0xA5, 0xE038},                                            // right Alt
    {0xBA, 0x27},                                              // ;
    {0xBB, 0x0D},                                              // =
    {0xBC, 0x33},                                              // ,
    {0xBD, 0x0C},                                              // -
    {0xBE, 0x34},                                              // .
    {0xBF, 0x35},                                              // /
    {0xC0, 0x29},                                              // `
    {0xDB, 0x1A},                                              // [
    {0xDC, 0x2B},                                              // backslash
    {0xDD, 0x1B},                                              // ]
    {0xDE, 0x28},                                              // '
    {0xE2, 0x56},                                              // the key between left Shift and Z
};

// E0-prefixed scan codes and their evdev codes.
constexpr std::pair<std::uint8_t, std::uint32_t> extended_keys[] = {
    {0x1C, 96},   // keypad Enter
    {0x1D, 97},   // right Ctrl
    {0x35, 98},   // keypad /
    {0x37, 99},   // Print Screen
    {0x38, 100},  // right Alt
    {0x45, 69},   // Num Lock
    {0x47, 102},  // Home
    {0x48, 103},  // Up
    {0x49, 104},  // Page Up
    {0x4B, 105},  // Left
    {0x4D, 106},  // Right
    {0x4F, 107},  // End
    {0x50, 108},  // Down
    {0x51, 109},  // Page Down
    {0x52, 110},  // Insert
    {0x53, 111},  // Delete
    {0x5B, 125},  // left Windows
    {0x5C, 126},  // right Windows
    {0x5D, 127},  // Menu
};

}  // namespace

std::uint32_t us_scan_code(std::uint16_t vk) {
  for (const auto& [key, scan] : scan_of_vk) {
    if (key == vk) return scan;
  }
  return 0;
}

std::uint32_t evdev_key_code(std::uint8_t scan, bool extended) {
  if (extended) {
    for (const auto& [key, code] : extended_keys) {
      if (key == scan) return code;
    }
  }
  // Set 1 and the evdev codes agree from Escape to F12.
  if (scan >= 0x01 && scan <= 0x58) return scan;
  return 0;
}

}  // namespace kav::platform
