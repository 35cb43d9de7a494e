/*
 * Shrinks a BGRA frame and converts it to I420 by reading source pixels through index tables, with
 * the rows spread over several threads. The tables depend only on the picture sizes, so a caller
 * can reuse them for further frames of the same size. convert_frame checks the sizes, cuts the
 * planes into bands and starts a thread for each. Bands share the source and tables read-only and
 * write disjoint parts of the output, so a done flag per band is all the synchronisation they
 * need.
 */
#include "stream/frame_convert.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "core/panic.h"
#include "stream/bgra_rows.h"
#include "stream/processor_count.h"

namespace kav::stream {

namespace {

// Rounds to the nearest integer, then drops to the even number below: 1365 at scale 1.0 gives
// 1364. A side that ends at 0 is raised to 2, so there is at least one chroma sample each way.
std::uint32_t scaled_side(std::uint32_t side, double scale) {
  const double rounded = std::round(static_cast<double>(side) * scale);
  // Saturating conversion (the scale never enlarges, so this is a guard only).
  std::uint32_t out = rounded >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())
                          ? std::numeric_limits<std::uint32_t>::max()
                      : rounded <= 0.0 ? 0u
                                       : static_cast<std::uint32_t>(rounded);
  out &= ~std::uint32_t{1};
  return std::max(out, std::uint32_t{2});
}

unsigned band_threads(unsigned processors) {
  return std::clamp(processors, 1u, max_band_threads);
}

ConvertKernel resolve(ConvertKernel kernel) {
  if (kernel != ConvertKernel::Auto) return kernel;
#if defined(KAV_STREAM_X86)
  // Probed on the first call only. Initialising a function-local static is thread-safe, which
  // matters because band threads can arrive here together.
  static const ConvertKernel best =
      rows::cpu_has_avx2() ? ConvertKernel::Avx2 : ConvertKernel::Sse2;
  return best;
#else
  return ConvertKernel::Scalar;
#endif
}

// What the caller and the band threads of one frame share. The caller waits for
// each band's flag rather than for its thread's exit: on its way out glibc hands
// the unused stack back to the kernel (a madvise whose TLB shootdown reaches
// every processor running the process), and a join returned 40 to 80 µs after
// the last band was done. So the threads are detached and each holds this record
// until it ends.
struct FrameBands {
  // done is sized from the member bands, since b has been moved from by then; this relies on bands
  // being declared before done. The flags start out false.
  explicit FrameBands(std::vector<Band> b) : bands(std::move(b)), done(bands.size()) {}

  // The release store follows the last write to the planes and pairs with the acquire wait in
  // WaitForStarted, so a caller that sees true also sees the converted bytes.
  void convert(std::size_t i, ConvertKernel kernel) {
    convert_bgra_to_i420(bands[i], kernel);
    done[i].store(true, std::memory_order_release);
    done[i].notify_one();
  }

  const std::vector<Band> bands;
  std::vector<std::atomic<bool>> done;
};

}  // namespace

OutputSize scaled_output_size(std::uint32_t width, std::uint32_t height) {
  // The tighter side decides: 2560x1600 gives min(0.75, 0.675, 1.0) = 0.675 and so 1728x1080. A
  // zero side is counted as 1 here to avoid dividing by zero.
  const double scale =
      std::min({static_cast<double>(max_output_width) / std::max(width, 1u),
                static_cast<double>(max_output_height) / std::max(height, 1u), 1.0});
  return {scaled_side(width, scale), scaled_side(height, scale)};
}

SamplingTables make_sampling_tables(std::uint32_t width, std::uint32_t height,
                                    std::uint32_t out_width, std::uint32_t out_height) {
  if (width == 0 || height == 0 || out_width == 0 || out_height == 0) {
    kav::panic("sampling tables for an empty picture");
  }
  SamplingTables t;
  t.columns.resize(out_width);
  t.rows.resize(out_height);
  t.columns_identity = true;
  for (std::uint64_t k = 0; k < out_width; ++k) {
    // k is 64-bit, so k * width cannot overflow. Going from 2560 to 1920 columns, k = 3 gives 3 *
    // 2560 / 1920 = 4, stored as byte offset 16.
    t.columns[k] = std::min(k * width / out_width, std::uint64_t{width} - 1) * 4;
    // Stays true also when only an odd last column is cut off: for 1365 to 1364, k * 1365 / 1364
    // rounds down to k throughout.
    t.columns_identity = t.columns_identity && t.columns[k] == 4 * k;
  }
  for (std::uint64_t j = 0; j < out_height; ++j) {
    t.rows[j] = std::min(j * height / out_height, std::uint64_t{height} - 1);
  }
  return t;
}

std::uint32_t band_row_pairs(std::uint32_t out_height, unsigned processors) {
  const std::uint32_t n = band_threads(processors);
  const std::uint32_t row_pairs = out_height / 2;
  // Rounding up keeps the band count within n: 766 rows on 4 threads are 383 pairs, so 96 per band
  // and 95 in the last.
  return std::max<std::uint32_t>(1, (row_pairs + n - 1) / n);
}

std::vector<Band> split_into_bands(std::span<const std::uint8_t> source, std::uint64_t stride,
                                   const SamplingTables& tables, std::span<std::uint8_t> i420,
                                   std::uint32_t out_width, std::uint32_t out_height,
                                   unsigned processors) {
  const std::size_t y_size = std::size_t{out_width} * out_height;
  const std::size_t c_size = std::size_t{out_width / 2} * (out_height / 2);
  const std::span<std::uint8_t> y = i420.subspan(0, y_size);
  const std::span<std::uint8_t> u = i420.subspan(y_size, c_size);
  const std::span<std::uint8_t> v = i420.subspan(y_size + c_size, c_size);

  const std::uint32_t b = band_row_pairs(out_height, processors);
  const std::size_t y_piece = std::size_t{b} * 2 * out_width;
  const std::size_t c_piece = std::size_t{b} * (out_width / 2);
  const auto pieces = [](std::size_t size, std::size_t piece) {
    return (size + piece - 1) / piece;
  };
  const std::size_t count =
      std::min({pieces(y.size(), y_piece), pieces(u.size(), c_piece), pieces(v.size(), c_piece)});

  std::vector<Band> bands;
  bands.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto cut = [i](std::span<std::uint8_t> plane, std::size_t piece) {
      const std::size_t start = i * piece;
      return plane.subspan(start, std::min(piece, plane.size() - start));
    };
    // A band holds views only, so source, tables and i420 must outlive its conversion.
    bands.push_back(Band{source, tables.columns, tables.rows, cut(y, y_piece), cut(u, c_piece),
                         cut(v, c_piece), stride, out_width, static_cast<std::uint32_t>(i * b),
                         tables.columns_identity});
  }
  return bands;
}

bool kernel_available(ConvertKernel kernel) {
  switch (kernel) {
    case ConvertKernel::Auto:
    case ConvertKernel::Scalar:
      return true;
#if defined(KAV_STREAM_X86)
    case ConvertKernel::Sse2:
      return true;
    case ConvertKernel::Avx2:
      return rows::cpu_has_avx2();
#else
    case ConvertKernel::Sse2:
    case ConvertKernel::Avx2:
      return false;
#endif
  }
  return false;
}

void convert_bgra_to_i420(const Band& band, ConvertKernel kernel) {
  const std::uint32_t half = band.out_width / 2;
  if (half == 0) return;
  const std::size_t row_pairs = band.u.size() / half;
  kernel = resolve(kernel);
  for (std::size_t i = 0; i < row_pairs; ++i) {
    // r counts row pairs from the top of the picture and indexes the tables, while i counts within
    // the band, because the y, u and v views already begin at the band's first row.
    const std::size_t r = band.first_row_pair + i;
    rows::RowPair row;
    row.top = band.source.data() + band.rows[2 * r] * band.stride;
    row.bottom = band.source.data() + band.rows[2 * r + 1] * band.stride;
    row.columns = band.columns.data();
    row.columns_identity = band.columns_identity;
    row.pairs = half;
    row.y_top = band.y.data() + i * 2 * band.out_width;
    row.y_bottom = row.y_top + band.out_width;
    row.u = band.u.data() + i * half;
    row.v = band.v.data() + i * half;
    switch (kernel) {
#if defined(KAV_STREAM_X86)
      case ConvertKernel::Avx2:
        rows::convert_avx2(row);
        break;
      case ConvertKernel::Sse2:
        rows::convert_sse2(row);
        break;
#endif
      default:
        rows::convert_scalar(row, 0);
        break;
    }
  }
}

Status convert_frame(std::span<const std::uint8_t> source, std::uint32_t width,
                     std::uint32_t height, std::uint32_t stride, const SamplingTables& tables,
                     std::span<std::uint8_t> i420, std::uint32_t out_width,
                     std::uint32_t out_height, const ConvertOptions& options) {
  if (width == 0 || height == 0) {
    return kav::fail(fmt::format("BGRA frame is empty ({}x{})", width, height));
  }
  // The last row needs only its pixels, not its padding: 10x6 with stride 48 needs 5 * 48 + 40 =
  // 280 bytes. The sum is 64-bit because 32 bits could overflow.
  const std::uint64_t required = std::uint64_t{height - 1} * stride + std::uint64_t{4} * width;
  if (source.size() < required) {
    return kav::fail(fmt::format("BGRA buffer too small ({} < {})", source.size(), required));
  }
  // A mismatch is a mistake in the calling code, not a bad frame, so it panics instead of
  // returning a failure. Only table lengths are compared: the tables must have been made for this
  // same width and height.
  if (tables.columns.size() != out_width || tables.rows.size() != out_height ||
      i420.size() != i420_size(out_width, out_height) || out_width % 2 || out_height % 2) {
    kav::panic("convert_frame: tables or buffer do not match the output size");
  }

  const unsigned processors =
      options.processors != 0 ? options.processors : logical_processor_count();
  const auto frame = std::make_shared<FrameBands>(
      split_into_bands(source, stride, tables, i420, out_width, out_height, processors));
  const std::size_t count = frame->bands.size();

  // One thread per band for this frame. A band whose thread cannot be started is
  // converted here instead, after the started ones are under way. Whatever way
  // this returns (also when starting a thread throws something else), it waits
  // for the started bands first: they write into the caller's buffer.
  struct WaitForStarted {
    const FrameBands& frame;
    std::vector<char> started;
    ~WaitForStarted() {
      for (std::size_t i = 0; i < started.size(); ++i) {
        // Bands without a thread are skipped: if an exception leaves the function nobody sets
        // their flags, and waiting for them would never end.
        if (started[i]) frame.done[i].wait(false, std::memory_order_acquire);
      }
    }
  } waiter{*frame, std::vector<char>(count, 0)};
  std::vector<std::size_t> here;
  here.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The job holds its own reference to the record, because a detached thread may still be inside
    // notify_one after the caller has seen the flag and returned.
    auto job = [frame, i, kernel = options.kernel] { frame->convert(i, kernel); };
    try {
      std::thread t = options.start_thread ? options.start_thread(job) : std::thread(job);
      if (t.joinable()) {
        waiter.started[i] = 1;
        t.detach();
        continue;
      }
    } catch (const std::system_error&) {
    }
    here.push_back(i);
  }
  for (std::size_t i : here) frame->convert(i, options.kernel);
  // The destructor of waiter runs on this return and blocks until the started bands are done.
  return {};
}

}  // namespace kav::stream
