#pragma once

// Row-pair converters behind convert_bgra_to_i420 (internal to the stream folder).

#include <cstdint>

namespace kav::stream::rows {

// Two output rows 2r and 2r + 1 and their chroma row r.
struct RowPair {
  const std::uint8_t* top = nullptr;     // source row of output row 2r
  const std::uint8_t* bottom = nullptr;  // source row of output row 2r + 1
  const std::uint64_t* columns = nullptr;
  bool columns_identity = false;
  std::uint32_t pairs = 0;  // ow / 2
  std::uint8_t* y_top = nullptr;
  std::uint8_t* y_bottom = nullptr;
  std::uint8_t* u = nullptr;
  std::uint8_t* v = nullptr;
};

// Column pairs [first_pair, pairs) with the formulas, one pixel at a time.
void convert_scalar(const RowPair& row, std::uint32_t first_pair);

#if defined(__x86_64__) || defined(_M_X64)
#define KAV_STREAM_X86 1
void convert_sse2(const RowPair& row);
void convert_avx2(const RowPair& row);
bool cpu_has_avx2();
#endif

}  // namespace kav::stream::rows
