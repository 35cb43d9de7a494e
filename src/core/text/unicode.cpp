#include "core/text/unicode.h"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KAV_UNICODE_AVX2 1
#endif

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

namespace detail {
bool is_valid_utf8_scalar(std::string_view bytes);
bool vector_path_available();
}  // namespace detail

bool detail::is_valid_utf8_scalar(std::string_view bytes) {
  constexpr std::uint64_t high_bits = 0x8080808080808080;
  for (std::size_t pos = 0; pos < bytes.size();) {
    // Sixteen ASCII bytes at a time: a whole word without a high bit needs no decoding.
    if (pos + 16 <= bytes.size()) {
      std::uint64_t a = 0;
      std::uint64_t b = 0;
      std::memcpy(&a, bytes.data() + pos, 8);
      std::memcpy(&b, bytes.data() + pos + 8, 8);
      if (((a | b) & high_bits) == 0) {
        pos += 16;
        continue;
      }
    }
    const Unit u = next_unit(bytes, pos);
    if (u.code_point == invalid) return false;
    pos += u.length;
  }
  return true;
}

bool detail::vector_path_available() {
#ifdef KAV_UNICODE_AVX2
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

namespace {

#ifdef KAV_UNICODE_AVX2

// Each byte is judged with the three before it, through three 16-entry tables
// (the high nibble of the previous byte, its low nibble, the high nibble of this
// byte) whose entries are bit sets of the faults that pair could show; a fault
// survives the AND of the three. Bytes that must be the second or third
// continuation are checked apart. The last block is zero-padded, so a sequence cut
// off by the end fails like one cut off by an ASCII byte.
constexpr std::uint8_t too_short = 1 << 0;   // lead or ASCII, then a lead or ASCII
constexpr std::uint8_t too_long = 1 << 1;    // ASCII, then a continuation
constexpr std::uint8_t overlong_3 = 1 << 2;  // E0 80..9F
constexpr std::uint8_t too_large = 1 << 3;   // F4 90..BF, F5..FF
constexpr std::uint8_t surrogate = 1 << 4;   // ED A0..BF
constexpr std::uint8_t overlong_2 = 1 << 5;  // C0, C1
constexpr std::uint8_t too_large_1000 = 1 << 6;
constexpr std::uint8_t overlong_4 = 1 << 6;  // F0 80..8F
constexpr std::uint8_t two_conts = 1 << 7;   // continuation, then a continuation
constexpr std::uint8_t carry = too_short | too_long | two_conts;

__attribute__((target("avx2"))) __m256i lookup(__m256i table, __m256i nibbles) {
  return _mm256_shuffle_epi8(table, nibbles);
}

__attribute__((target("avx2"))) __m256i table_of(const std::uint8_t (&t)[16]) {
  const __m128i lane = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
  return _mm256_broadcastsi128_si256(lane);
}

constexpr std::uint8_t byte_1_high_table[16] = {
    too_long,
    too_long,
    too_long,
    too_long,
    too_long,
    too_long,
    too_long,
    too_long,
    two_conts,
    two_conts,
    two_conts,
    two_conts,
    too_short | overlong_2,
    too_short,
    too_short | overlong_3 | surrogate,
    too_short | too_large | too_large_1000 | overlong_4,
};
constexpr std::uint8_t byte_1_low_table[16] = {
    carry | overlong_3 | overlong_2 | overlong_4,
    carry | overlong_2,
    carry,
    carry,
    carry | too_large,
    carry | too_large | too_large_1000,
    carry | too_large | too_large_1000,
    carry | too_large | too_large_1000,
    carry | too_large | too_large_1000,
    carry | too_large | too_large_1000,
    carry | too_large | too_large_1000,
    carry | too_large | too_large_1000,
    carry | too_large | too_large_1000,
    carry | too_large | too_large_1000 | surrogate,
    carry | too_large | too_large_1000,
    carry | too_large | too_large_1000,
};
constexpr std::uint8_t byte_2_high_table[16] = {
    too_short,
    too_short,
    too_short,
    too_short,
    too_short,
    too_short,
    too_short,
    too_short,
    too_long | overlong_2 | two_conts | overlong_3 | too_large_1000 | overlong_4,
    too_long | overlong_2 | two_conts | overlong_3 | too_large,
    too_long | overlong_2 | two_conts | surrogate | too_large,
    too_long | overlong_2 | two_conts | surrogate | too_large,
    too_short,
    too_short,
    too_short,
    too_short,
};

struct Tables {
  __m256i byte_1_high;
  __m256i byte_1_low;
  __m256i byte_2_high;
};

// The bytes of `input` shifted back by N, the gap filled from the end of `prev`.
template <int N>
__attribute__((target("avx2"))) __m256i previous(__m256i input, __m256i prev) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - N);
}

__attribute__((target("avx2"))) __m256i block_faults(const Tables& t, __m256i input, __m256i prev) {
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  const __m256i prev1 = previous<1>(input, prev);
  const __m256i b1h =
      lookup(t.byte_1_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibble));
  const __m256i b1l = lookup(t.byte_1_low, _mm256_and_si256(prev1, low_nibble));
  const __m256i b2h =
      lookup(t.byte_2_high, _mm256_and_si256(_mm256_srli_epi16(input, 4), low_nibble));
  const __m256i special = _mm256_and_si256(_mm256_and_si256(b1h, b1l), b2h);
  const __m256i prev2 = previous<2>(input, prev);
  const __m256i prev3 = previous<3>(input, prev);
  const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i must_continue =
      _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  return _mm256_xor_si256(must_continue, special);
}

__attribute__((target("avx2"))) bool is_valid_utf8_avx2(std::string_view bytes) {
  const Tables t{table_of(byte_1_high_table), table_of(byte_1_low_table),
                 table_of(byte_2_high_table)};
  const char* data = bytes.data();
  const std::size_t n = bytes.size();
  __m256i prev = _mm256_setzero_si256();
  __m256i faults = _mm256_setzero_si256();
  std::size_t pos = 0;
  for (; pos + 32 <= n; pos += 32) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + pos));
    faults = _mm256_or_si256(faults, block_faults(t, input, prev));
    prev = input;
    if ((pos & 0x3FF) == 0x3E0 && !_mm256_testz_si256(faults, faults)) return false;
  }
  alignas(32) char last[32] = {};
  if (n > pos) std::memcpy(last, data + pos, n - pos);
  const __m256i input = _mm256_load_si256(reinterpret_cast<const __m256i*>(last));
  faults = _mm256_or_si256(faults, block_faults(t, input, prev));
  return _mm256_testz_si256(faults, faults) != 0;
}

#endif

}  // namespace

Utf8Unit next_utf8_unit(std::string_view bytes, std::size_t pos) {
  const Unit u = next_unit(bytes, pos);
  return {u.code_point == invalid ? Utf8Unit::invalid : u.code_point, u.length};
}

bool is_valid_utf8(std::string_view bytes) {
#ifdef KAV_UNICODE_AVX2
  if (detail::vector_path_available()) return is_valid_utf8_avx2(bytes);
#endif
  return detail::is_valid_utf8_scalar(bytes);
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
