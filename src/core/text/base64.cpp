#include "core/text/base64.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KAV_BASE64_AVX2 1
#endif

#include <fmt/format.h>

namespace kav::base64 {

namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t not_in_alphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  values.fill(not_in_alphabet);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}

constexpr std::array<std::uint8_t, 256> values = make_values();

// Two symbols per 12 bits: a group of three bytes takes two lookups.
using SymbolPair = std::array<char, 2>;
constexpr std::array<SymbolPair, 4096> make_pairs() {
  std::array<SymbolPair, 4096> pairs{};
  for (std::size_t i = 0; i < pairs.size(); ++i) pairs[i] = {alphabet[i >> 6], alphabet[i & 0x3F]};
  return pairs;
}

constexpr std::array<SymbolPair, 4096> pairs = make_pairs();

// One table per position in a group of four, holding the symbol's value already
// shifted into place; a symbol outside the alphabet sets a bit no valid group can,
// so a group needs one check.
constexpr std::uint32_t bad_group = 0x01000000;
constexpr std::array<std::uint32_t, 256> make_shifted(int shift) {
  std::array<std::uint32_t, 256> table{};
  for (std::size_t i = 0; i < table.size(); ++i) {
    table[i] = values[i] == not_in_alphabet ? bad_group : std::uint32_t{values[i]} << shift;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> shifted0 = make_shifted(18);
constexpr std::array<std::uint32_t, 256> shifted1 = make_shifted(12);
constexpr std::array<std::uint32_t, 256> shifted2 = make_shifted(6);
constexpr std::array<std::uint32_t, 256> shifted3 = make_shifted(0);

std::unexpected<Error> refuse(std::string_view why) {
  return fail(fmt::format("invalid base64: {}", why));
}

void encode_group(const std::uint8_t* in, char* out) {
  const std::uint32_t n =
      (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | std::uint32_t{in[2]};
  std::memcpy(out, pairs[n >> 12].data(), 2);
  std::memcpy(out + 2, pairs[n & 0xFFF].data(), 2);
}

#ifdef KAV_BASE64_AVX2

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// 24 bytes to 32 symbols per step; each 128-bit lane takes 12 bytes. Returns the
// bytes consumed (a multiple of 3); it reads at most 4 bytes past the last group it
// encodes, never past the end.
__attribute__((target("avx2"))) std::size_t encode_avx2(const std::uint8_t* in, std::size_t n,
                                                        char* out) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i shift_lut =
      _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,  //
                       'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 28 <= n; i += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    v = _mm256_shuffle_epi8(v, spread);
    const __m256i t0 = _mm256_and_si256(v, _mm256_set1_epi32(0x0FC0FC00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(v, _mm256_set1_epi32(0x003F03F0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    const __m256i indices = _mm256_or_si256(t1, t3);
    __m256i classes = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices);
    classes = _mm256_or_si256(classes, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i symbols = _mm256_add_epi8(_mm256_shuffle_epi8(shift_lut, classes), indices);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), symbols);
  }
  return i;
}

// 32 symbols to 24 bytes per step. Stops before the first step holding a symbol
// outside the alphabet (padding included) and returns the symbols consumed, so the
// scalar loop finds and names the fault.
__attribute__((target("avx2"))) std::size_t decode_avx2(const char* in, std::size_t n,
                                                        std::uint8_t* out) {
  const __m256i lut_lo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,  //
                                          0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                          0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  //
                                          0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10,
                                          0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0,
                       0,  //
                       0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32, out += 24) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), mask_2f);
    const __m256i lo_nibbles = _mm256_and_si256(v, mask_2f);
    const __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i eq_2f = _mm256_cmpeq_epi8(v, mask_2f);
    const __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nibbles));
    v = _mm256_add_epi8(v, roll);
    v = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    v = _mm256_madd_epi16(v, _mm256_set1_epi32(0x00011000));
    v = _mm256_shuffle_epi8(v, pack);
    v = _mm256_permutevar8x32_epi32(v, lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(v));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(v, 1));
  }
  return i;
}

#endif

}  // namespace

// The vector paths only take a prefix; the tests run both ways on one machine.
namespace detail {

std::string encode_with(std::span<const std::uint8_t> bytes, bool vector_path) {
  std::string out;
  const std::size_t size = (bytes.size() + 2) / 3 * 4;
  out.resize_and_overwrite(size, [&](char* dst, std::size_t) {
    const std::uint8_t* in = bytes.data();
    std::size_t i = 0;
#ifdef KAV_BASE64_AVX2
    if (vector_path) {
      i = encode_avx2(in, bytes.size(), dst);
      dst += i / 3 * 4;
    }
#endif
    for (; i + 3 <= bytes.size(); i += 3, dst += 4) encode_group(in + i, dst);
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
      const std::uint32_t n = std::uint32_t{in[i]} << 16;
      dst[0] = alphabet[(n >> 18) & 0x3F];
      dst[1] = alphabet[(n >> 12) & 0x3F];
      dst[2] = '=';
      dst[3] = '=';
    } else if (rest == 2) {
      const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
      dst[0] = alphabet[(n >> 18) & 0x3F];
      dst[1] = alphabet[(n >> 12) & 0x3F];
      dst[2] = alphabet[(n >> 6) & 0x3F];
      dst[3] = '=';
    }
    return size;
  });
  return out;
}

namespace {

std::size_t padding_of(std::string_view text) {
  if (text.empty() || text.back() != '=') return 0;
  return text[text.size() - 2] == '=' ? 2 : 1;
}

// Decodes a text whose length is a multiple of 4 into `dst`, which has room for all of it.
Result<void> decode_to(std::string_view text, std::uint8_t* dst, bool vector_path) {
  const std::size_t padding = padding_of(text);
  const std::size_t symbols = text.size() - padding;
  const std::size_t whole = symbols / 4 * 4;  // symbols in groups without padding

  std::size_t i = 0;
#ifdef KAV_BASE64_AVX2
  if (vector_path) {
    i = decode_avx2(text.data(), whole, dst);
    dst += i / 4 * 3;
  }
#endif
  for (; i < whole; i += 4, dst += 3) {
    const std::uint32_t n = shifted0[static_cast<unsigned char>(text[i])] |
                            shifted1[static_cast<unsigned char>(text[i + 1])] |
                            shifted2[static_cast<unsigned char>(text[i + 2])] |
                            shifted3[static_cast<unsigned char>(text[i + 3])];
    if ((n & bad_group) != 0) break;  // the symbol loop below names the fault
    dst[0] = static_cast<std::uint8_t>(n >> 16);
    dst[1] = static_cast<std::uint8_t>(n >> 8);
    dst[2] = static_cast<std::uint8_t>(n);
  }

  // From here one symbol at a time: the group holding a fault, or the last group.
  std::uint32_t acc = 0;
  for (; i < symbols; ++i) {
    const std::uint8_t v = values[static_cast<unsigned char>(text[i])];
    if (v == not_in_alphabet) {
      return refuse(text[i] == '='
                        ? "misplaced padding"
                        : fmt::format("character at offset {} is not in the alphabet", i));
    }
    acc = (acc << 6) | v;
    if (i % 4 == 3) {
      dst[0] = static_cast<std::uint8_t>(acc >> 16);
      dst[1] = static_cast<std::uint8_t>(acc >> 8);
      dst[2] = static_cast<std::uint8_t>(acc);
      dst += 3;
      acc = 0;
    }
  }
  // The last group: two symbols carry one byte (4 unused bits), three carry two (2 unused).
  if (padding == 2) {
    if ((acc & 0x0F) != 0) return refuse("unused bits are not zero");
    dst[0] = static_cast<std::uint8_t>(acc >> 4);
  } else if (padding == 1) {
    if ((acc & 0x03) != 0) return refuse("unused bits are not zero");
    dst[0] = static_cast<std::uint8_t>(acc >> 10);
    dst[1] = static_cast<std::uint8_t>(acc >> 2);
  }
  return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_with(std::string_view text, bool vector_path) {
  if (text.size() % 4 != 0) return refuse("length is not a multiple of 4");
  std::vector<std::uint8_t> out(text.size() / 4 * 3 - padding_of(text));
  if (auto decoded = decode_to(text, out.data(), vector_path); !decoded) {
    return fail(decoded.error());
  }
  return out;
}

Result<std::size_t> decode_into_with(std::string_view text, std::span<std::uint8_t> out,
                                     bool vector_path) {
  if (text.size() % 4 != 0) return refuse("length is not a multiple of 4");
  const std::size_t size = text.size() / 4 * 3 - padding_of(text);
  if (size > out.size()) return refuse("more bytes than the room given");
  if (auto decoded = decode_to(text, out.data(), vector_path); !decoded) {
    return fail(decoded.error());
  }
  return size;
}

bool vector_path_available() {
#ifdef KAV_BASE64_AVX2
  return have_avx2();
#else
  return false;
#endif
}

}  // namespace detail

std::string encode(std::span<const std::uint8_t> bytes) {
  return detail::encode_with(bytes, detail::vector_path_available());
}

std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  return detail::decode_with(text, detail::vector_path_available());
}

Result<std::size_t> decode_into(std::string_view text, std::span<std::uint8_t> out) {
  return detail::decode_into_with(text, out, detail::vector_path_available());
}

}  // namespace kav::base64
