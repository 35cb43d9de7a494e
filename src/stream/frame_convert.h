#pragma once

// Point-sampled scaling and BGRA to I420 (BT.601 limited range) conversion in one
// pass, split into bands of whole chroma rows that run on up to four threads.

#include <cstdint>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "core/error.h"

namespace kav::stream {

inline constexpr std::uint32_t max_output_width = 1920;
inline constexpr std::uint32_t max_output_height = 1080;
inline constexpr unsigned max_band_threads = 4;

struct OutputSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const OutputSize&) const = default;
};

// Shrinks to fit 1920 × 1080 keeping the aspect ratio; never enlarges. Both sides
// come out even and at least 2.
OutputSize scaled_output_size(std::uint32_t width, std::uint32_t height);

// Which source pixel each output pixel samples (nearest neighbour, no filter).
struct SamplingTables {
  std::vector<std::uint64_t> columns;  // byte offset of the source pixel within a row
  std::vector<std::uint64_t> rows;     // source row index
  // columns[k] == 4k for every k: rows can be read as contiguous pixels.
  bool columns_identity = false;
};

// Width and height must not be zero (the caller refuses empty frames).
SamplingTables make_sampling_tables(std::uint32_t width, std::uint32_t height,
                                    std::uint32_t out_width, std::uint32_t out_height);

// ow × oh × 3 / 2: the Y plane, then U, then V, without gaps.
inline std::size_t i420_size(std::uint32_t out_width, std::uint32_t out_height) {
  return std::size_t{out_width} * out_height * 3 / 2;
}

// One piece of work: row pairs [first_row_pair, first_row_pair + u.size() / (ow / 2)).
struct Band {
  std::span<const std::uint8_t> source;
  std::span<const std::uint64_t> columns;
  std::span<const std::uint64_t> rows;
  std::span<std::uint8_t> y;
  std::span<std::uint8_t> u;
  std::span<std::uint8_t> v;
  std::uint64_t stride = 0;
  std::uint32_t out_width = 0;
  std::uint32_t first_row_pair = 0;
  bool columns_identity = false;
};

// Row pairs per band for n = clamp(processors, 1, 4): max(1, ceil((oh / 2) / n)).
std::uint32_t band_row_pairs(std::uint32_t out_height, unsigned processors);

// Cuts the planes into bands of band_row_pairs row pairs (the last may be shorter).
std::vector<Band> split_into_bands(std::span<const std::uint8_t> source, std::uint64_t stride,
                                   const SamplingTables& tables, std::span<std::uint8_t> i420,
                                   std::uint32_t out_width, std::uint32_t out_height,
                                   unsigned processors);

// The row converters; Auto takes the fastest one this processor runs.
enum class ConvertKernel { Auto, Scalar, Sse2, Avx2 };
bool kernel_available(ConvertKernel kernel);

// Converts one band (runs on the band's own thread).
void convert_bgra_to_i420(const Band& band, ConvertKernel kernel = ConvertKernel::Auto);

// Starts one band's thread; throws std::system_error when no thread can be started.
// convert_frame detaches the thread and waits for the band's work, not for the
// thread's end.
using StartThread = std::function<std::thread(std::function<void()>)>;

struct ConvertOptions {
  unsigned processors = 0;  // 0: the logical processors the OS reports
  ConvertKernel kernel = ConvertKernel::Auto;
  StartThread start_thread;  // empty: std::thread
};

// Fills the whole I420 buffer from a BGRA frame. Refuses an empty frame and a
// source shorter than (h − 1) × stride + 4 × w, before anything is written.
Status convert_frame(std::span<const std::uint8_t> source, std::uint32_t width,
                     std::uint32_t height, std::uint32_t stride, const SamplingTables& tables,
                     std::span<std::uint8_t> i420, std::uint32_t out_width,
                     std::uint32_t out_height, const ConvertOptions& options = {});

}  // namespace kav::stream
