/*
 * Converts column pairs from first_pair to the end of a row pair in plain integer arithmetic. The
 * vector converters call it for the pairs left over after their last full step.
 */
#include <cstring>

#include "stream/bgra_rows.h"

namespace kav::stream::rows {

namespace {

struct Bgr {
  int b, g, r;
};

Bgr pixel(const std::uint8_t* p) {
  return {p[0], p[1], p[2]};
}

// White gives (56100 + 128) >> 8 = 219, plus 16 is 235; black gives 16.
std::uint8_t luma(Bgr p) {
  return static_cast<std::uint8_t>(((66 * p.r + 129 * p.g + 25 * p.b + 128) >> 8) + 16);
}

}  // namespace

void convert_scalar(const RowPair& row, std::uint32_t first_pair) {
  for (std::uint32_t c = first_pair; c < row.pairs; ++c) {
    // Offsets are in bytes, four per pixel: with identity columns, pair 3 reads at 24 and 28.
    const std::uint64_t left = row.columns_identity ? std::uint64_t{8} * c : row.columns[2 * c];
    const std::uint64_t right =
        row.columns_identity ? std::uint64_t{8} * c + 4 : row.columns[2 * c + 1];
    const Bgr tl = pixel(row.top + left), tr = pixel(row.top + right);
    const Bgr bl = pixel(row.bottom + left), br = pixel(row.bottom + right);

    row.y_top[2 * c] = luma(tl);
    row.y_top[2 * c + 1] = luma(tr);
    row.y_bottom[2 * c] = luma(bl);
    row.y_bottom[2 * c + 1] = luma(br);

    const int r = (tl.r + tr.r + bl.r + br.r + 2) >> 2;
    const int g = (tl.g + tr.g + bl.g + br.g + 2) >> 2;
    const int b = (tl.b + tr.b + bl.b + br.b + 2) >> 2;
    // Signed sums: >> on a negative int is an arithmetic shift (floor).
    row.u[c] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
    // Pure blue gives -4462 >> 8 = -18, so V is 110.
    row.v[c] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
  }
}

}  // namespace kav::stream::rows
