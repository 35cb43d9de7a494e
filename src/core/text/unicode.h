#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kav::unicode {

// Whether the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal invalid subpart with one U+FFFD
// (the substitution of practice recommended by the Unicode standard).
std::string decode_utf8_lossy(std::string_view bytes);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t code_point);

// Removes leading and trailing White_Space code points (the Unicode definition,
// not isspace). Invalid bytes are never white space and stop the trim.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_end_white_space(std::string_view text);

// Number of code points in UTF-8 text. A maximal invalid subpart counts as one, as
// the U+FFFD that decode_utf8_lossy would put in its place.
std::size_t count_code_points(std::string_view text);

// The longest prefix holding at most max_code_points code points (counted as
// count_code_points does); it never ends inside a code point.
std::string_view cut_code_points(std::string_view text, std::size_t max_code_points);

// One code point, or one maximal invalid subpart (as decode_utf8_lossy counts them),
// starting at bytes[pos], which must be inside the text. `length` is at least 1.
struct Utf8Unit {
  static constexpr char32_t invalid = 0xFFFFFFFF;
  char32_t code_point;  // `invalid` for a maximal invalid subpart
  std::size_t length;
};
Utf8Unit next_utf8_unit(std::string_view bytes, std::size_t pos);

// Appends the UTF-8 encoding of a code point. A surrogate or a value above
// U+10FFFF is not a scalar value and is appended as U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace kav::unicode
