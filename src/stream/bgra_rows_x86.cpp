// SSE2 (every x86-64 processor) and AVX2 (chosen at run time) row converters.
// Both equal the scalar formulas bit for bit, with every sum in 16-bit lanes.
// SSE2 widens each channel to 16 bits and multiplies:
// - luma: 66R + 129G + 25B + 128 + (16 << 8) is at most 60324, so one logical
//   shift by 8 gives Y with its +16 already in;
// - chroma: the sum plus 128 + (128 << 8) lies within 4464..61584, so the same
//   holds for U and V: adding a multiple of 256 before a floor division by 256
//   moves the result by exactly that multiple, and the unsigned lanes wrap
//   modulo 65536 on the way without changing the final value.

#include "stream/bgra_rows.h"

#if defined(KAV_STREAM_X86)

#include <immintrin.h>

#include <cstring>

namespace kav::stream::rows {

namespace {

inline std::int32_t load_pixel(const std::uint8_t* p) {
  std::int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// ---- SSE2: 16 pixels of each row (8 column pairs) per step ----

struct Channels128 {
  __m128i b, g, r;  // 8 unsigned 16-bit values each
};

inline Channels128 split8(__m128i p0, __m128i p1) {
  const __m128i mask = _mm_set1_epi32(0xFF);
  return {
      _mm_packs_epi32(_mm_and_si128(p0, mask), _mm_and_si128(p1, mask)),
      _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 8), mask),
                      _mm_and_si128(_mm_srli_epi32(p1, 8), mask)),
      _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p0, 16), mask),
                      _mm_and_si128(_mm_srli_epi32(p1, 16), mask)),
  };
}

inline __m128i luma128(const Channels128& c) {
  const __m128i sum =
      _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(c.r, _mm_set1_epi16(66)),
                                  _mm_mullo_epi16(c.g, _mm_set1_epi16(129))),
                    _mm_add_epi16(_mm_mullo_epi16(c.b, _mm_set1_epi16(25)), _mm_set1_epi16(4224)));
  return _mm_srli_epi16(sum, 8);
}

// Rounded 2×2 averages of one channel: 8 values from 16 top and 16 bottom samples.
inline __m128i average128(__m128i top_lo, __m128i top_hi, __m128i bottom_lo, __m128i bottom_hi) {
  const __m128i ones = _mm_set1_epi16(1);
  const __m128i lo = _mm_madd_epi16(_mm_add_epi16(top_lo, bottom_lo), ones);
  const __m128i hi = _mm_madd_epi16(_mm_add_epi16(top_hi, bottom_hi), ones);
  return _mm_srli_epi16(_mm_add_epi16(_mm_packs_epi32(lo, hi), _mm_set1_epi16(2)), 2);
}

inline __m128i chroma128(__m128i r, __m128i g, __m128i b, short cr, short cg, short cb) {
  const __m128i sum = _mm_add_epi16(
      _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(cr)), _mm_mullo_epi16(g, _mm_set1_epi16(cg))),
      _mm_add_epi16(_mm_mullo_epi16(b, _mm_set1_epi16(cb)), _mm_set1_epi16(128)));
  return _mm_add_epi16(_mm_srai_epi16(sum, 8), _mm_set1_epi16(128));
}

inline __m128i load4(const std::uint8_t* row, const std::uint64_t* columns, bool identity,
                     std::uint32_t first) {
  if (identity) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * first));
  return _mm_setr_epi32(load_pixel(row + columns[first]), load_pixel(row + columns[first + 1]),
                        load_pixel(row + columns[first + 2]), load_pixel(row + columns[first + 3]));
}

// ---- AVX2: 32 pixels of each row (16 column pairs) per step ----
//
// Built on vpmaddubsw (unsigned bytes times signed bytes, adjacent products
// summed into 16 bits) and vpmulhrsw, whose (a × b + 2^14) >> 15 with b = 2^(15 − k)
// is exactly floor((a + 2^(k − 1)) / 2^k), the rounding shift of the formulas:
// - luma: 129 does not fit a signed byte, so the coefficients are the unsigned
//   operand and the pixels, less 128, the signed one. The sum is then
//   66R + 129G + 25B − 220 × 128 (within ±28160), and since 220 × 128 is
//   110 × 256, Y = mulhrs(sum, 128) + 110 + 16, added after packing to bytes;
// - chroma: the 2 × 2 sums per channel (at most 1020) come from pixels regrouped
//   as B0 B1 G0 G1 R0 R1 A0 A1 and summed in pairs against ones, top row plus
//   bottom row; mulhrs(sum, 8192) is (sum + 2) >> 2. The averages, packed back to
//   bytes B G R A, are the unsigned operand against the signed coefficients
//   (the largest partial sum, 112 × 255, is within range), and mulhrs(sum, 128)
//   is (sum + 128) >> 8 with the arithmetic floor; + 128 follows on the bytes.

struct Avx2Constants {
  __m256i bias, luma_coefficients, ones, regroup, u_coefficients, v_coefficients, round_4,
      round_256, luma_offset, luma_order;
};

__attribute__((target("avx2"))) inline Avx2Constants avx2_constants() {
  return {
      _mm256_set1_epi8(static_cast<char>(0x80)),
      _mm256_set1_epi32(0x00428119),  // 25, 129, 66, 0
      _mm256_set1_epi8(1),
      _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,  //
                       0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15),
      _mm256_set1_epi32(0x00DAB670),  // 112, −74, −38, 0
      _mm256_set1_epi32(0x0070A2EE),  // −18, −94, 112, 0
      _mm256_set1_epi16(8192),
      _mm256_set1_epi16(128),
      _mm256_set1_epi8(126),
      _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7),
  };
}

// 32 pixels in 4 vectors to 32 luma bytes in order. vphaddw of pixels 0..7 and
// 8..15 gives the sums of 0-3, 8-11 | 4-7, 12-15; the packed bytes hold those
// quads as dwords, which one permutation puts in order.
__attribute__((target("avx2"))) inline __m256i luma32(const Avx2Constants& k, const __m256i p[4]) {
  __m256i m[4];
  for (int i = 0; i < 4; ++i) {
    m[i] = _mm256_maddubs_epi16(k.luma_coefficients, _mm256_xor_si256(p[i], k.bias));
  }
  const __m256i a = _mm256_mulhrs_epi16(_mm256_hadd_epi16(m[0], m[1]), k.round_256);
  const __m256i b = _mm256_mulhrs_epi16(_mm256_hadd_epi16(m[2], m[3]), k.round_256);
  return _mm256_add_epi8(_mm256_permutevar8x32_epi32(_mm256_packs_epi16(a, b), k.luma_order),
                         k.luma_offset);
}

// Rounded 2 × 2 averages B, G, R, A of 4 column pairs: pairs 0, 1 | 2, 3 of 8 pixels.
__attribute__((target("avx2"))) inline __m256i averages(const Avx2Constants& k, __m256i top,
                                                        __m256i bottom) {
  const __m256i t = _mm256_maddubs_epi16(_mm256_shuffle_epi8(top, k.regroup), k.ones);
  const __m256i b = _mm256_maddubs_epi16(_mm256_shuffle_epi8(bottom, k.regroup), k.ones);
  return _mm256_mulhrs_epi16(_mm256_add_epi16(t, b), k.round_4);
}

// The 16 U and 16 V samples of 16 column pairs. The packed averages hold pairs
// 0,1,4,5 | 2,3,6,7 and 8,9,12,13 | 10,11,14,15, so U and V come out as
// (0,1,4,5,8,9,12,13 | 2,3,6,7,10,11,14,15); interleaving the 16-bit units of the
// two lanes puts each in order.
__attribute__((target("avx2"))) inline void chroma32(const Avx2Constants& k, const __m256i top[4],
                                                     const __m256i bottom[4], std::uint8_t* u,
                                                     std::uint8_t* v) {
  const __m256i lo =
      _mm256_packus_epi16(averages(k, top[0], bottom[0]), averages(k, top[1], bottom[1]));
  const __m256i hi =
      _mm256_packus_epi16(averages(k, top[2], bottom[2]), averages(k, top[3], bottom[3]));
  const __m256i us = _mm256_hadd_epi16(_mm256_maddubs_epi16(lo, k.u_coefficients),
                                       _mm256_maddubs_epi16(hi, k.u_coefficients));
  const __m256i vs = _mm256_hadd_epi16(_mm256_maddubs_epi16(lo, k.v_coefficients),
                                       _mm256_maddubs_epi16(hi, k.v_coefficients));
  const __m256i uv = _mm256_xor_si256(_mm256_packs_epi16(_mm256_mulhrs_epi16(us, k.round_256),
                                                         _mm256_mulhrs_epi16(vs, k.round_256)),
                                      k.bias);
  const __m256i swapped = _mm256_permute2x128_si256(uv, uv, 0x01);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(u),
                   _mm256_castsi256_si128(_mm256_unpacklo_epi16(uv, swapped)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(v),
                   _mm256_castsi256_si128(_mm256_unpackhi_epi16(uv, swapped)));
}

// 8 sampled pixels of one row; both rows of a pair sample the same columns.
__attribute__((target("avx2"))) inline __m256i gather8(const std::uint8_t* row,
                                                       const std::uint64_t* c) {
  return _mm256_setr_epi32(load_pixel(row + c[0]), load_pixel(row + c[1]), load_pixel(row + c[2]),
                           load_pixel(row + c[3]), load_pixel(row + c[4]), load_pixel(row + c[5]),
                           load_pixel(row + c[6]), load_pixel(row + c[7]));
}

template <bool identity>
__attribute__((target("avx2"))) void convert_avx2_rows(const RowPair& row) {
  const Avx2Constants k = avx2_constants();
  // Locals: the byte stores below may alias anything, row included, and would
  // make every step load the pointers again.
  const std::uint8_t* const top_row = row.top;
  const std::uint8_t* const bottom_row = row.bottom;
  const std::uint64_t* const columns = row.columns;
  std::uint8_t* const y_top = row.y_top;
  std::uint8_t* const y_bottom = row.y_bottom;
  std::uint8_t* const u = row.u;
  std::uint8_t* const v = row.v;
  const std::uint32_t steps = row.pairs / 16;
  for (std::uint32_t s = 0; s < steps; ++s) {
    const std::size_t px = std::size_t{32} * s;
    __m256i top[4], bottom[4];
    for (std::size_t i = 0; i < 4; ++i) {
      if constexpr (identity) {
        top[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top_row + 4 * (px + 8 * i)));
        bottom[i] =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom_row + 4 * (px + 8 * i)));
      } else {
        top[i] = gather8(top_row, columns + px + 8 * i);
        bottom[i] = gather8(bottom_row, columns + px + 8 * i);
      }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_top + px), luma32(k, top));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_bottom + px), luma32(k, bottom));
    chroma32(k, top, bottom, u + 16 * s, v + 16 * s);
  }
  convert_scalar(row, steps * 16);
}

}  // namespace

void convert_sse2(const RowPair& row) {
  const std::uint32_t steps = row.pairs / 8;
  for (std::uint32_t s = 0; s < steps; ++s) {
    const std::uint32_t px = 16 * s;  // first output pixel of this step
    const Channels128 t_lo = split8(load4(row.top, row.columns, row.columns_identity, px),
                                    load4(row.top, row.columns, row.columns_identity, px + 4));
    const Channels128 t_hi = split8(load4(row.top, row.columns, row.columns_identity, px + 8),
                                    load4(row.top, row.columns, row.columns_identity, px + 12));
    const Channels128 b_lo = split8(load4(row.bottom, row.columns, row.columns_identity, px),
                                    load4(row.bottom, row.columns, row.columns_identity, px + 4));
    const Channels128 b_hi = split8(load4(row.bottom, row.columns, row.columns_identity, px + 8),
                                    load4(row.bottom, row.columns, row.columns_identity, px + 12));

    _mm_storeu_si128(reinterpret_cast<__m128i*>(row.y_top + px),
                     _mm_packus_epi16(luma128(t_lo), luma128(t_hi)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row.y_bottom + px),
                     _mm_packus_epi16(luma128(b_lo), luma128(b_hi)));

    const __m128i r = average128(t_lo.r, t_hi.r, b_lo.r, b_hi.r);
    const __m128i g = average128(t_lo.g, t_hi.g, b_lo.g, b_hi.g);
    const __m128i b = average128(t_lo.b, t_hi.b, b_lo.b, b_hi.b);
    const __m128i u = chroma128(r, g, b, -38, -74, 112);
    const __m128i v = chroma128(r, g, b, 112, -94, -18);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(row.u + 8 * s), _mm_packus_epi16(u, u));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(row.v + 8 * s), _mm_packus_epi16(v, v));
  }
  convert_scalar(row, steps * 8);
}

void convert_avx2(const RowPair& row) {
  if (row.columns_identity) {
    convert_avx2_rows<true>(row);
  } else {
    convert_avx2_rows<false>(row);
  }
}

bool cpu_has_avx2() {
  return __builtin_cpu_supports("avx2");
}

}  // namespace kav::stream::rows

#endif
