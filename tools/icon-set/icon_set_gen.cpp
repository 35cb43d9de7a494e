// Build step: makes the application's icon files from its one source image, a square PNG
// (icons/icon.png). Writes into OUTPUT_DIR the bundle's icon files: 32x32.png, 64x64.png,
// 128x128.png, 128x128@2x.png (256 pixels), icon.png (the source, unchanged) and icon.ico,
// which holds six 32-bit images stored as PNG, 16, 32, 48, 64, 128 and 256 pixels square,
// for the Windows executable's icon group.
//
// Usage: icon_set_gen SOURCE.png OUTPUT_DIR

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace fs = std::filesystem;

namespace {

struct ObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, ObjectUnref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

std::vector<unsigned char> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::vector<unsigned char>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

Pixbuf load(const fs::path& path) {
  GError* raw = nullptr;
  Pixbuf image(gdk_pixbuf_new_from_file(path.c_str(), &raw));
  Error error(raw);
  if (!image) throw std::runtime_error("cannot read " + path.string() + ": " + error->message);
  if (gdk_pixbuf_get_width(image.get()) != gdk_pixbuf_get_height(image.get())) {
    throw std::runtime_error(path.string() + " is not square");
  }
  return image;
}

// The image scaled to size × size, as 32-bit RGBA PNG bytes.
std::vector<unsigned char> png_of(GdkPixbuf* source, int size) {
  Pixbuf alpha(gdk_pixbuf_add_alpha(source, FALSE, 0, 0, 0));
  if (!alpha) throw std::runtime_error("out of memory");
  Pixbuf scaled(gdk_pixbuf_scale_simple(alpha.get(), size, size, GDK_INTERP_HYPER));
  if (!scaled) throw std::runtime_error("out of memory");
  gchar* buffer = nullptr;
  gsize length = 0;
  GError* raw = nullptr;
  const gboolean saved = gdk_pixbuf_save_to_buffer(scaled.get(), &buffer, &length, "png", &raw,
                                                   static_cast<const char*>(nullptr));
  Error error(raw);
  if (!saved) throw std::runtime_error(std::string("cannot encode PNG: ") + error->message);
  std::vector<unsigned char> bytes(buffer, buffer + length);
  g_free(buffer);
  return bytes;
}

void put16(std::vector<unsigned char>& out, std::uint16_t value) {
  out.push_back(static_cast<unsigned char>(value & 0xff));
  out.push_back(static_cast<unsigned char>(value >> 8));
}

void put32(std::vector<unsigned char>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<unsigned char>(value >> shift));
}

// An icon file whose images are PNG streams: the header, one directory entry per image
// (a size of 256 is written as 0), then the images in the same order.
std::vector<unsigned char> ico_of(GdkPixbuf* source, const std::vector<int>& sizes) {
  std::vector<std::vector<unsigned char>> images;
  for (int size : sizes) images.push_back(png_of(source, size));
  std::vector<unsigned char> out;
  put16(out, 0);  // reserved
  put16(out, 1);  // an icon, not a cursor
  put16(out, static_cast<std::uint16_t>(images.size()));
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto edge = static_cast<unsigned char>(sizes[i] >= 256 ? 0 : sizes[i]);
    out.push_back(edge);  // width
    out.push_back(edge);  // height
    out.push_back(0);     // no palette
    out.push_back(0);     // reserved
    put16(out, 1);        // colour planes
    put16(out, 32);       // bits per pixel
    put32(out, static_cast<std::uint32_t>(images[i].size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const auto& image : images) out.insert(out.end(), image.begin(), image.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: icon_set_gen SOURCE.png OUTPUT_DIR\n");
    return 2;
  }
  try {
    const fs::path source = argv[1];
    const fs::path out = argv[2];
    fs::create_directories(out);
    const Pixbuf image = load(source);
    write_file(out / "32x32.png", png_of(image.get(), 32));
    write_file(out / "64x64.png", png_of(image.get(), 64));
    write_file(out / "128x128.png", png_of(image.get(), 128));
    write_file(out / "128x128@2x.png", png_of(image.get(), 256));
    write_file(out / "icon.png", read_file(source));
    write_file(out / "icon.ico", ico_of(image.get(), {16, 32, 48, 64, 128, 256}));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "icon_set_gen: %s\n", e.what());
    return 1;
  }
  return 0;
}
