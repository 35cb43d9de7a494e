/*
 * Loads the executable's icon through GDI and turns it into red, green, blue, alpha pixels.
 * load_icon gets the icon's colour and mask bitmaps, read_bitmap copies their pixels out, and
 * icon_rgba_from_bgra settles transparency and channel order. An error from any of these ends in
 * load_default_window_icon, which logs it and answers nullopt.
 */
#include <windows.h>

#include <fmt/format.h>

#include "context/window_icon.h"
#include "core/log.h"
#include "core/process/windows_error.h"
#include "platform/webview/shell_log.h"

namespace kav::context {

namespace {

// Reads a bitmap as 32-bit top-down pixels (blue, green, red, alpha) of width x height.
Result<std::vector<std::uint8_t>> read_bitmap(HBITMAP bitmap, int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  // At 32 bits per pixel the rows need no padding, so 32 x 32 takes exactly 4096 bytes.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  HDC dc = GetDC(nullptr);
  if (!dc) return fail(last_windows_error());
  int lines =
      GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS);
  // Read before ReleaseDC, which could overwrite the thread's last error.
  DWORD error = GetLastError();
  ReleaseDC(nullptr, dc);
  // Zero lines means the call failed and reports the saved error; a partial copy, such as 20 of 32
  // lines, set no error of its own and is reported as ERROR_INVALID_DATA.
  if (lines < height) return fail(windows_error(lines == 0 ? error : ERROR_INVALID_DATA));
  return pixels;
}

Result<platform::Image> load_icon() {
  // GetSystemMetrics answers 0 on failure, which becomes 32 here.
  int width = icon_size_from_metric(GetSystemMetrics(SM_CXICON));
  int height = icon_size_from_metric(GetSystemMetrics(SM_CYICON));
  HINSTANCE module = GetModuleHandleW(nullptr);
  if (!module) return fail(last_windows_error());
  // Loaded without LR_SHARED, so this function owns the icon and has to destroy it.
  HANDLE handle =
      LoadImageW(module, MAKEINTRESOURCEW(32512), IMAGE_ICON, width, height, LR_DEFAULTCOLOR);
  if (!handle) return fail(last_windows_error());
  HICON icon = static_cast<HICON>(handle);

  ICONINFO parts{};
  if (!GetIconInfo(icon, &parts)) {
    // The error is taken before DestroyIcon can replace it. The release guard does not exist yet,
    // so the icon is destroyed by hand.
    Error error = last_windows_error();
    DestroyIcon(icon);
    return fail(error);
  }
  // Every path below releases both bitmaps (a missing colour bitmap still leaves a mask)
  // and the icon.
  struct Release {
    ICONINFO& parts;
    HICON icon;
    ~Release() {
      if (parts.hbmColor) DeleteObject(parts.hbmColor);
      if (parts.hbmMask) DeleteObject(parts.hbmMask);
      DestroyIcon(icon);
    }
  } release{parts, icon};

  if (!parts.hbmColor) {
    // The code is HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), in the form of every OS error.
    return fail(Error(fmt::format("monochrome icons are not supported (os error {})",
                                  static_cast<long>(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)))));
  }
  auto colour = read_bitmap(parts.hbmColor, width, height);
  if (!colour) return fail(colour.error());
  // The mask is read only if every alpha byte is 0. The callback runs inside this call, while
  // `release` still keeps hbmMask alive.
  auto rgba = icon_rgba_from_bgra(std::move(*colour),
                                  [&] { return read_bitmap(parts.hbmMask, width, height); });
  if (!rgba) return fail(rgba.error());
  return platform::Image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                         std::move(*rgba)};
}

}  // namespace

std::optional<platform::Image> load_default_window_icon() {
  Result<platform::Image> image = load_icon();
  if (!image) {
    log::get(platform::shell_log::image_target)
        ->warn(fmt::runtime(icon_warning), image.error().long_form());
    return std::nullopt;
  }
  return std::move(*image);
}

}  // namespace kav::context
