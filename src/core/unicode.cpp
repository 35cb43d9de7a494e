#include "core/unicode.h"

#include <cstdint>

namespace kav::unicode {

namespace {

constexpr char32_t replacement = 0xFFFD;
constexpr char32_t invalid = 0xFFFFFFFF;

struct Unit {
  char32_t code_point;  // `invalid` for a maximal invalid subpart
  std::size_t length;   // bytes taken, at least 1
};

// One code point, or one maximal invalid subpart, starting at bytes[pos]. The
// ranges of the second byte are those of the well-formed byte sequences table of
// the Unicode standard; they exclude overlongs, surrogates and anything above
// U+10FFFF. A subpart ends at the first byte that cannot continue the sequence,
// so that byte starts the next unit.
Unit next_unit(std::string_view bytes, std::size_t pos) {
  const auto b0 = static_cast<std::uint8_t>(bytes[pos]);
  if (b0 < 0x80) return {b0, 1};

  std::size_t need = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return {invalid, 1};
  }

  std::size_t len = 1;
  for (std::size_t i = 0; i < need; ++i) {
    if (pos + len >= bytes.size()) return {invalid, len};
    const auto b = static_cast<std::uint8_t>(bytes[pos + len]);
    if (b < low || b > high) return {invalid, len};
    low = 0x80;
    high = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    ++len;
  }
  return {cp, len};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Unit u = next_unit(bytes, pos);
    if (u.code_point == invalid) return false;
    pos += u.length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Unit u = next_unit(bytes, pos);
    if (u.code_point == invalid) {
      append_utf8(out, replacement);
    } else {
      out.append(bytes.substr(pos, u.length));
    }
    pos += u.length;
  }
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Unit u = next_unit(text, pos);
    if (u.code_point == invalid || !is_white_space(u.code_point)) break;
    pos += u.length;
  }
  return text.substr(pos);
}

std::string_view trim_end_white_space(std::string_view text) {
  // Forward scan: going backwards cannot tell where a maximal invalid subpart starts.
  std::size_t keep = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Unit u = next_unit(text, pos);
    pos += u.length;
    if (u.code_point == invalid || !is_white_space(u.code_point)) keep = pos;
  }
  return text.substr(0, keep);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_end_white_space(trim_start_white_space(text));
}

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += next_unit(text, pos).length;
  return count;
}

std::string_view cut_code_points(std::string_view text, std::size_t max_code_points) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_code_points && pos < text.size(); ++n) {
    pos += next_unit(text, pos).length;
  }
  return text.substr(0, pos);
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = replacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace kav::unicode
