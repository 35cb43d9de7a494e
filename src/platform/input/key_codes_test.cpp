#include "platform/input/key_codes.h"

#include <gtest/gtest.h>

namespace kav::platform {
namespace {

TEST(KeyCodes, VirtualKeysToScanCodesToEvdevCodes) {
  struct Case {
    std::uint16_t vk;
    std::uint32_t scan;  // as MapVirtualKeyW(vk, MAPVK_VK_TO_VSC_EX) answers on a US layout
    std::uint32_t evdev;
  };
  const Case cases[] = {
      {0x41, 0x1E, 30},     // A
      {0x31, 0x02, 2},      // 1
      {0x1B, 0x01, 1},      // Escape
      {0x7B, 0x58, 88},     // F12
      {0xA1, 0x36, 54},     // right Shift: no prefix
      {0xA3, 0xE01D, 97},   // right Ctrl
      {0xA5, 0xE038, 100},  // right Alt
      {0x25, 0xE04B, 105},  // Left
      {0x2E, 0xE053, 111},  // Delete
      {0x6E, 0x53, 83},     // keypad . shares Delete's last byte without the prefix
      {0x5B, 0xE05B, 125},  // left Windows
      {0xE2, 0x56, 86},     // the extra key of ISO keyboards
      {0xFF, 0, 0},         // no such key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vk);
    EXPECT_EQ(us_scan_code(c.vk), c.scan);
    EXPECT_EQ(evdev_key_code(static_cast<std::uint8_t>(c.scan & 0xFF), (c.scan & 0xFF00) == 0xE000),
              c.evdev);
  }
  // The sender may call a key extended that has no extended form: the plain key is meant.
  EXPECT_EQ(evdev_key_code(0x1E, true), 30U);
  EXPECT_EQ(evdev_key_code(0x1C, true), 96U);  // keypad Enter, not Enter
  EXPECT_EQ(evdev_key_code(0x59, false), 0U);
}

}  // namespace
}  // namespace kav::platform
