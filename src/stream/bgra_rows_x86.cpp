// SSE2 (every x86-64 processor) and AVX2 (chosen at run time) row converters.
// All sums stay in 16-bit lanes and equal the scalar formulas bit for bit:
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

struct Channels256 {
  __m256i b, g, r;  // 16-bit values in the lane order of _mm256_packs_epi32
};

__attribute__((target("avx2"))) inline Channels256 split16(__m256i p0, __m256i p1) {
  const __m256i mask = _mm256_set1_epi32(0xFF);
  return {
      _mm256_packs_epi32(_mm256_and_si256(p0, mask), _mm256_and_si256(p1, mask)),
      _mm256_packs_epi32(_mm256_and_si256(_mm256_srli_epi32(p0, 8), mask),
                         _mm256_and_si256(_mm256_srli_epi32(p1, 8), mask)),
      _mm256_packs_epi32(_mm256_and_si256(_mm256_srli_epi32(p0, 16), mask),
                         _mm256_and_si256(_mm256_srli_epi32(p1, 16), mask)),
  };
}

__attribute__((target("avx2"))) inline __m256i luma256(const Channels256& c) {
  const __m256i sum = _mm256_add_epi16(
      _mm256_add_epi16(_mm256_mullo_epi16(c.r, _mm256_set1_epi16(66)),
                       _mm256_mullo_epi16(c.g, _mm256_set1_epi16(129))),
      _mm256_add_epi16(_mm256_mullo_epi16(c.b, _mm256_set1_epi16(25)), _mm256_set1_epi16(4224)));
  return _mm256_srli_epi16(sum, 8);
}

// packs_epi32 of pixels 0..7 and 8..15 orders the 16-bit values as quads
// (0-3, 8-11 | 4-7, 12-15). The quads hold whole column pairs, so the pair sums
// need no reordering; the chroma results come out as
// (0,1,4,5,8,9,12,13 | 2,3,6,7,10,11,14,15) and are put in order once, at the store.
__attribute__((target("avx2"))) inline __m256i average256(__m256i top_a, __m256i top_b,
                                                          __m256i bottom_a, __m256i bottom_b) {
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i a = _mm256_madd_epi16(_mm256_add_epi16(top_a, bottom_a), ones);
  const __m256i b = _mm256_madd_epi16(_mm256_add_epi16(top_b, bottom_b), ones);
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_packs_epi32(a, b), _mm256_set1_epi16(2)), 2);
}

__attribute__((target("avx2"))) inline __m256i chroma256(__m256i r, __m256i g, __m256i b, short cr,
                                                         short cg, short cb) {
  const __m256i sum =
      _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(r, _mm256_set1_epi16(cr)),
                                        _mm256_mullo_epi16(g, _mm256_set1_epi16(cg))),
                       _mm256_add_epi16(_mm256_mullo_epi16(b, _mm256_set1_epi16(cb)),
                                        _mm256_set1_epi16(static_cast<short>(32896))));
  return _mm256_srli_epi16(sum, 8);
}

__attribute__((target("avx2"))) inline __m256i load8(const std::uint8_t* row,
                                                     const std::uint64_t* columns, bool identity,
                                                     std::uint32_t first) {
  if (identity) return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 4 * first));
  const std::uint64_t* c = columns + first;
  return _mm256_setr_epi32(load_pixel(row + c[0]), load_pixel(row + c[1]), load_pixel(row + c[2]),
                           load_pixel(row + c[3]), load_pixel(row + c[4]), load_pixel(row + c[5]),
                           load_pixel(row + c[6]), load_pixel(row + c[7]));
}

// Two luma vectors in packs order back to 32 pixels in order.
__attribute__((target("avx2"))) inline __m256i luma_bytes(__m256i a, __m256i b) {
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b),
                                     _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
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

__attribute__((target("avx2"))) void convert_avx2(const RowPair& row) {
  const std::uint32_t steps = row.pairs / 16;
  const bool id = row.columns_identity;
  for (std::uint32_t s = 0; s < steps; ++s) {
    const std::uint32_t px = 32 * s;
    const Channels256 t_a =
        split16(load8(row.top, row.columns, id, px), load8(row.top, row.columns, id, px + 8));
    const Channels256 t_b =
        split16(load8(row.top, row.columns, id, px + 16), load8(row.top, row.columns, id, px + 24));
    const Channels256 b_a =
        split16(load8(row.bottom, row.columns, id, px), load8(row.bottom, row.columns, id, px + 8));
    const Channels256 b_b = split16(load8(row.bottom, row.columns, id, px + 16),
                                    load8(row.bottom, row.columns, id, px + 24));

    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row.y_top + px),
                        luma_bytes(luma256(t_a), luma256(t_b)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row.y_bottom + px),
                        luma_bytes(luma256(b_a), luma256(b_b)));

    const __m256i r = average256(t_a.r, t_b.r, b_a.r, b_b.r);
    const __m256i g = average256(t_a.g, t_b.g, b_a.g, b_b.g);
    const __m256i b = average256(t_a.b, t_b.b, b_a.b, b_b.b);
    const __m256i u = chroma256(r, g, b, -38, -74, 112);
    const __m256i v = chroma256(r, g, b, 112, -94, -18);
    // Bytes per lane: U (pairs 0,1 4,5 8,9 12,13 | 2,3 6,7 10,11 14,15) then V likewise;
    // interleaving the 16-bit units of the two lanes puts each in order.
    const __m256i uv = _mm256_packus_epi16(u, v);
    const __m256i swapped = _mm256_permute2x128_si256(uv, uv, 0x01);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row.u + 16 * s),
                     _mm256_castsi256_si128(_mm256_unpacklo_epi16(uv, swapped)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(row.v + 16 * s),
                     _mm256_castsi256_si128(_mm256_unpackhi_epi16(uv, swapped)));
  }
  convert_scalar(row, steps * 16);
}

bool cpu_has_avx2() {
  return __builtin_cpu_supports("avx2");
}

}  // namespace kav::stream::rows

#endif
