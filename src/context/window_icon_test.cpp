/*
 * Pins the size rule, the alpha and mask rules on tiny hand-made buffers, and the decoding of the
 * real embedded PNG. The last test depends on the embedded image itself, so a replacement with
 * another size or shape must be matched here.
 */
#include "context/window_icon.h"

#include <gtest/gtest.h>

namespace kav::context {
namespace {

TEST(ContextIcon, MetricsBelowOneBecome32) {
  EXPECT_EQ(icon_size_from_metric(-5), 32);
  EXPECT_EQ(icon_size_from_metric(0), 32);
  EXPECT_EQ(icon_size_from_metric(1), 1);
  EXPECT_EQ(icon_size_from_metric(48), 48);
}

TEST(ContextIcon, KeepsAlphaWhenAnyPixelHasOneAndNeverReadsTheMask) {
  // Two pixels B,G,R,A: the second has alpha 0, the first 7.
  std::vector<std::uint8_t> bgra = {1, 2, 3, 7, 4, 5, 6, 0};
  int mask_reads = 0;
  auto rgba = icon_rgba_from_bgra(bgra, [&]() -> Result<std::vector<std::uint8_t>> {
    ++mask_reads;
    return fail("must not be read");
  });
  ASSERT_TRUE(rgba.has_value());
  // Bytes 0 and 2 of each pixel trade places: 1, 2, 3, 7 becomes 3, 2, 1, 7, and the second pixel
  // keeps its alpha of 0.
  EXPECT_EQ(*rgba, (std::vector<std::uint8_t>{3, 2, 1, 7, 6, 5, 4, 0}));
  EXPECT_EQ(mask_reads, 0);
}

TEST(ContextIcon, WithoutAnyAlphaTheMaskDecides) {
  std::vector<std::uint8_t> bgra = {10, 20, 30, 0, 40, 50, 60, 0, 70, 80, 90, 0};
  // Mask first bytes: 0 (opaque), 255 (transparent), 1 (transparent: anything but 0).
  std::vector<std::uint8_t> mask = {0, 9, 9, 9, 255, 0, 0, 0, 1, 0, 0, 0};
  auto rgba = icon_rgba_from_bgra(bgra, [&] { return Result<std::vector<std::uint8_t>>(mask); });
  ASSERT_TRUE(rgba.has_value());
  EXPECT_EQ(*rgba, (std::vector<std::uint8_t>{30, 20, 10, 255, 60, 50, 40, 0, 90, 80, 70, 0}));

  // The first call worked on a copy, so the alpha bytes in `bgra` are still 0 and the mask is
  // asked for again; its error must come through unchanged.
  auto failed = icon_rgba_from_bgra(
      bgra, []() -> Result<std::vector<std::uint8_t>> { return fail("GetDIBits failed"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "GetDIBits failed");
}

TEST(ContextIcon, TheLinuxIconDecodesFromTheEmbeddedPng) {
  auto icon = load_default_window_icon();
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 256u);
  EXPECT_EQ(icon->height, 256u);
  // The corner is transparent, the middle of the mark opaque.
  EXPECT_EQ(icon->rgba[3], 0);
  // Row 128, column 128 at 256 pixels a row is pixel 32896, whose four bytes start at 131584.
  std::size_t middle = (128 * 256 + 128) * 4;
  EXPECT_EQ(icon->rgba[middle + 3], 255);
}

}  // namespace
}  // namespace kav::context
