#include "core/text/wide_text.h"

#include <cstdint>

#include "core/text/unicode.h"

namespace kav {

std::u16string to_wide_nul(std::string_view text) {
  const std::string valid = unicode::decode_utf8_lossy(text);
  std::u16string units;
  units.reserve(valid.size() + 1);
  for (std::size_t pos = 0; pos < valid.size();) {
    const auto b0 = static_cast<std::uint8_t>(valid[pos]);
    std::size_t length = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    char32_t cp = length == 1   ? b0
                  : length == 2 ? b0 & 0x1Fu
                  : length == 3 ? b0 & 0x0Fu
                                : b0 & 0x07u;
    for (std::size_t i = 1; i < length; ++i) {
      cp = (cp << 6) | (static_cast<std::uint8_t>(valid[pos + i]) & 0x3Fu);
    }
    pos += length;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(cp));
    }
  }
  units.push_back(u'\0');
  return units;
}

std::string from_wide_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size() && units[i] != 0; ++i) {
    const char16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      unicode::append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                    (static_cast<char32_t>(units[i + 1]) - 0xDC00));
      ++i;
    } else {
      // append_utf8 writes a lone surrogate as U+FFFD.
      unicode::append_utf8(out, unit);
    }
  }
  return out;
}

}  // namespace kav
