#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kav::platform {

// One captured desktop image: 4 bytes per pixel in the order blue, green, red,
// alpha (the alpha byte may be anything), rows top to bottom without gaps.
//
// The pixels are either owned (`bytes`) or lent by the capture backend (`shared`: its
// grab buffer, which it grabs into again only once every copy of the frame is gone), so
// a grab needs no copy of the whole image. Read them through pixels().
struct CapturedFrame {
  std::vector<std::uint8_t> bytes;  // stride × height bytes, or empty when `shared` is set
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;                      // 4 × width
  std::shared_ptr<const std::uint8_t> shared{};  // stride × height bytes, when lent

  std::span<const std::uint8_t> pixels() const {
    if (shared) return {shared.get(), static_cast<std::size_t>(stride) * height};
    return bytes;
  }
};

}  // namespace kav::platform
