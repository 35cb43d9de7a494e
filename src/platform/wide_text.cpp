/*
 * Converts text between UTF-8 and UTF-16. On the way out the bytes are made valid first, because
 * the decoding step reads continuation bytes without checking them; on the way back surrogate
 * pairs are joined before each code point is written as UTF-8.
 */
#include "platform/wide_text.h"

#include "core/unicode.h"

namespace kav::platform {

namespace {

// Decodes one code point of valid UTF-8 at `i` and advances past it.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // Where char is signed, bytes from 0x80 up would be negative and pass the first range test; the
  // cast prevents that.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) {
    i += 1;
    return b;
  }
  if (b < 0xE0) {
    char32_t c = ((b & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
    i += 2;
    return c;
  }
  if (b < 0xF0) {
    char32_t c = ((b & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
    i += 3;
    return c;
  }
  char32_t c = ((b & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) |
               (byte(i + 3) & 0x3Fu);
  i += 4;
  return c;
}

}  // namespace

std::u16string to_wide_nul(std::string_view text) {
  std::string valid =
      unicode::is_valid_utf8(text) ? std::string(text) : unicode::decode_utf8_lossy(text);
  std::u16string out;
  out.reserve(valid.size() + 1);
  for (std::size_t i = 0; i < valid.size();) {
    char32_t c = next_code_point(valid, i);
    if (c > 0xFFFF) {
      // U+1F600 leaves 0xF600, whose upper bits 0x3D and lower ten bits 0x200 give the pair D83D
      // DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  out.push_back(u'\0');
  return out;
}

std::string from_wide(std::u16string_view text) {
  // Drops one 0 unit at most; earlier ones stay in the text.
  if (!text.empty() && text.back() == u'\0') text.remove_suffix(1);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    unicode::append_utf8(out, c);  // a lone surrogate is appended as U+FFFD
  }
  return out;
}

}  // namespace kav::platform
