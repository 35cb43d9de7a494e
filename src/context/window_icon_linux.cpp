/*
 * Decodes the PNG embedded in the program with a gdk-pixbuf loader and repacks it as tight rows of
 * red, green, blue, alpha bytes. A failure at any step comes back from decode_png as a Result
 * error, which load_default_window_icon logs as a warning before it answers nullopt.
 */
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "context/embedded_asset_data.h"
#include "context/window_icon.h"
#include "core/log.h"
#include "platform/webview/shell_log.h"

namespace kav::context {

namespace {

struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};

Result<platform::Image> decode_png(std::span<const std::uint8_t> png) {
  GError* raw_error = nullptr;
  std::unique_ptr<GdkPixbufLoader, Unref> loader(
      gdk_pixbuf_loader_new_with_type("png", &raw_error));
  // The message is copied before the GError that owns it is freed; a call that failed without
  // setting an error gives "unknown error".
  auto take_error = [&]() {
    std::string text = raw_error ? raw_error->message : "unknown error";
    if (raw_error) g_error_free(raw_error);
    raw_error = nullptr;
    return fail(text);
  };
  if (!loader) return take_error();
  if (!gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &raw_error) ||
      !gdk_pixbuf_loader_close(loader.get(), &raw_error)) {
    return take_error();
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!decoded) return fail("the icon PNG holds no image");
  // The result is a new pixbuf with four channels, whether or not the source had alpha, so the
  // copy below can count on 4 bytes per pixel. FALSE means that no colour is made transparent.
  std::unique_ptr<GdkPixbuf, Unref> rgba(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  if (!rgba || gdk_pixbuf_get_bits_per_sample(rgba.get()) != 8) {
    return fail("the icon PNG is not 8-bit colour");
  }
  int width = gdk_pixbuf_get_width(rgba.get());
  int height = gdk_pixbuf_get_height(rgba.get());
  int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba.get());
  platform::Image image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  image.rgba.reserve(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    // Rows may be padded up to the stride, so the start steps by stride but only width * 4 bytes
    // are taken: a 3-pixel row yields 12 bytes.
    const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    image.rgba.insert(image.rgba.end(), row, row + static_cast<std::ptrdiff_t>(width) * 4);
  }
  return image;
}

}  // namespace

std::optional<platform::Image> load_default_window_icon() {
  Result<platform::Image> image = decode_png(generated::window_icon_png());
  if (!image) {
    log::get(platform::shell_log::image_target)
        ->warn(fmt::runtime(icon_warning), image.error().long_form());
    return std::nullopt;
  }
  return std::move(*image);
}

}  // namespace kav::context
