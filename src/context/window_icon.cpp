/*
 * Holds the platform-independent part of icon loading: a usable size from a system metric, and the
 * conversion of raw icon pixels to RGBA, done in place on the buffer received by value.
 */
#include "context/window_icon.h"

#include <utility>

namespace kav::context {

int icon_size_from_metric(int metric) {
  return metric < 1 ? 32 : metric;
}

Result<std::vector<std::uint8_t>> icon_rgba_from_bgra(
    std::vector<std::uint8_t> bgra,
    const std::function<Result<std::vector<std::uint8_t>>()>& read_mask) {
  if (bgra.size() % 4 != 0) return fail("the icon's pixels are not 4 bytes each");
  bool any_alpha = false;
  for (std::size_t i = 3; i < bgra.size(); i += 4) {
    if (bgra[i] != 0) {
      any_alpha = true;
      break;
    }
  }
  if (!any_alpha) {
    Result<std::vector<std::uint8_t>> mask = read_mask();
    if (!mask) return fail(std::move(mask.error()));
    // The loop below uses one offset for image and mask, so a shorter mask would be read past its
    // end.
    if (mask->size() != bgra.size()) return fail("the icon's mask does not match its image");
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
      bgra[i + 3] = (*mask)[i] == 0 ? 255 : 0;
    }
  }
  for (std::size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  return bgra;
}

}  // namespace kav::context
