#pragma once

#include <cstdint>
#include <vector>

namespace kav::platform {

// One captured desktop image: 4 bytes per pixel in the order blue, green, red,
// alpha (the alpha byte may be anything), rows top to bottom without gaps.
struct CapturedFrame {
  std::vector<std::uint8_t> bytes;  // stride × height bytes
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // 4 × width
};

}  // namespace kav::platform
