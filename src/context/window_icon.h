#pragma once

// The default window icon, loaded from the program's own icon resource. Loading can
// fail; the window then opens without an icon, after one warning.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/webview/app_context.h"

namespace kav::context {

// The icon size for a system metric: a value below 1 becomes 32.
int icon_size_from_metric(int metric);

// The pixel rules for an icon read as 32-bit top-down blue, green, red, alpha pixels:
// the alpha is kept when at least one pixel has a non-zero alpha; only when every alpha
// byte is 0 is the mask read (the same pixel form), and a pixel becomes opaque where the
// mask pixel's first byte is 0 and fully transparent elsewhere. Red and blue are swapped
// last, giving red, green, blue, alpha.
Result<std::vector<std::uint8_t>> icon_rgba_from_bgra(
    std::vector<std::uint8_t> bgra,
    const std::function<Result<std::vector<std::uint8_t>>()>& read_mask);

// The warning's text when loading fails.
inline constexpr std::string_view icon_warning =
    "failed to load the default window icon from the application icon resource: {}";

// Windows: the executable's icon resource at the system's large-icon size. Linux: the
// embedded PNG. On failure the warning above is logged and nothing is answered.
std::optional<platform::Image> load_default_window_icon();

}  // namespace kav::context
