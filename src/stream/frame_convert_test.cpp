/*
 * Checks the frame conversion against a slow second implementation of the same formulas, and pins
 * down sizes, sampling tables, band layout and failures with fixed numbers. The helper convert
 * runs the steps a caller would: output size, tables, then convert_frame into a prefilled buffer.
 * Random frames are seeded, so a failure repeats with the same bytes. The last two tests replace
 * the thread starter to refuse or delay single bands.
 */
#include "stream/frame_convert.h"

#include <chrono>
#include <random>
#include <system_error>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

namespace kav::stream {
namespace {

struct Frame {
  std::vector<std::uint8_t> bytes;
  std::uint32_t width, height, stride;
};

// Fills the whole stride times height, padding included, so a converter that read padding would
// pick up noise instead of zeros.
Frame random_frame(std::uint32_t w, std::uint32_t h, std::uint32_t stride, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Frame f{std::vector<std::uint8_t>(std::size_t{stride} * h), w, h, stride};
  for (auto& b : f.bytes) b = static_cast<std::uint8_t>(rng());
  return f;
}

Frame solid_frame(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g,
                  std::uint8_t r) {
  Frame f{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h, 4 * w};
  for (std::size_t i = 0; i < f.bytes.size(); i += 4) {
    f.bytes[i] = b, f.bytes[i + 1] = g, f.bytes[i + 2] = r, f.bytes[i + 3] = 0x5A;
  }
  return f;
}

// The conversion written straight from its definition, one output sample at a
// time; chroma uses the unsigned form (coefficients modulo 65536, logical shift,
// result modulo 256), which must give the same bytes as the signed one.
std::vector<std::uint8_t> reference(const Frame& f, std::uint32_t ow, std::uint32_t oh) {
  // Recomputes the source position instead of using SamplingTables, so an error in the tables
  // shows up as a difference too.
  const auto sample = [&](std::uint64_t k, std::uint64_t j) {
    const std::uint64_t sx = std::min<std::uint64_t>(k * f.width / ow, f.width - 1);
    const std::uint64_t sy = std::min<std::uint64_t>(j * f.height / oh, f.height - 1);
    return &f.bytes[sy * f.stride + sx * 4];
  };
  std::vector<std::uint8_t> out(i420_size(ow, oh));
  for (std::uint32_t j = 0; j < oh; ++j) {
    for (std::uint32_t k = 0; k < ow; ++k) {
      const std::uint8_t* p = sample(k, j);
      // The weights sum to 220, so white gives (220 * 255 + 128) >> 8 = 219 and 219 + 16 = 235,
      // the largest luma value; black gives 16.
      out[std::size_t{j} * ow + k] =
          static_cast<std::uint8_t>(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
    }
  }
  std::uint8_t* u = out.data() + std::size_t{ow} * oh;
  std::uint8_t* v = u + std::size_t{ow / 2} * (oh / 2);
  for (std::uint32_t r = 0; r < oh / 2; ++r) {
    for (std::uint32_t c = 0; c < ow / 2; ++c) {
      unsigned sum[3] = {0, 0, 0};
      // The four samples are neighbours in the output grid, each mapped to the source by itself;
      // when scaling down they need not be adjacent source pixels.
      for (auto [dx, dy] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
        const std::uint8_t* p = sample(2 * c + dx, 2 * r + dy);
        for (int ch = 0; ch < 3; ++ch) sum[ch] += p[ch];
      }
      const unsigned b = (sum[0] + 2) >> 2, g = (sum[1] + 2) >> 2, rr = (sum[2] + 2) >> 2;
      // 65498 and 65462 are -38 and -74 modulo 65536; with 112 they sum to zero, so greys give
      // 128. In vs, 65442 and 65518 are -94 and -18: pure blue gives -4590 + 128, which is 61074
      // modulo 65536, then 238 after the shift, and 238 + 128 = 366 is stored as 110.
      const unsigned us = (65498u * rr + 65462u * g + 112u * b + 128u) & 0xFFFF;
      const unsigned vs = (112u * rr + 65442u * g + 65518u * b + 128u) & 0xFFFF;
      u[std::size_t{r} * (ow / 2) + c] = static_cast<std::uint8_t>((us >> 8) + 128);
      v[std::size_t{r} * (ow / 2) + c] = static_cast<std::uint8_t>((vs >> 8) + 128);
    }
  }
  return out;
}

struct Converted {
  Status status;
  std::vector<std::uint8_t> i420;
  OutputSize size;
};

Converted convert(const Frame& f, const ConvertOptions& options = {}) {
  const OutputSize size = scaled_output_size(f.width, f.height);
  const SamplingTables tables = make_sampling_tables(f.width, f.height, size.width, size.height);
  // 0xEE marks bytes that were not written, which lets a test see that a refused frame left the
  // buffer alone.
  std::vector<std::uint8_t> i420(i420_size(size.width, size.height), 0xEE);
  Status status = convert_frame(f.bytes, f.width, f.height, f.stride, tables, i420, size.width,
                                size.height, options);
  return {status, std::move(i420), size};
}

// 1365x767 already fits and is only cut to even sides. 100000x3 has scale 0.0192, so its height
// rounds to 0 and is raised to 2; 0x0 ends at 2x2 the same way.
TEST(ScaleSize, ExamplesAndLimits) {
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>> cases =
      {
          {1920, 1080, 1920, 1080},
          {2560, 1440, 1920, 1080},
          {2560, 1600, 1728, 1080},
          {3840, 1080, 1920, 540},
          {1365, 767, 1364, 766},
          {1, 1, 2, 2},
          {3840, 2160, 1920, 1080},
          {1280, 720, 1280, 720},
          {3, 5, 2, 4},
          {100000, 3, 1920, 2},
          {0, 0, 2, 2},
      };
  for (auto [w, h, ow, oh] : cases) {
    EXPECT_EQ(scaled_output_size(w, h), (OutputSize{ow, oh})) << w << "x" << h;
  }
}

TEST(ScaleTables, IdentityScaledAndOddSizes) {
  const SamplingTables full = make_sampling_tables(1920, 1080, 1920, 1080);
  EXPECT_TRUE(full.columns_identity);
  for (std::uint64_t k = 0; k < 1920; ++k) ASSERT_EQ(full.columns[k], 4 * k);
  for (std::uint64_t j = 0; j < 1080; ++j) ASSERT_EQ(full.rows[j], j);

  // Only the odd last column and row were lost: they are never sampled.
  const SamplingTables odd = make_sampling_tables(1365, 767, 1364, 766);
  EXPECT_TRUE(odd.columns_identity);
  EXPECT_EQ(odd.columns.back(), 1363u * 4);
  EXPECT_EQ(odd.rows.back(), 765u);

  const SamplingTables scaled = make_sampling_tables(2560, 1440, 1920, 1080);
  EXPECT_FALSE(scaled.columns_identity);
  EXPECT_EQ(scaled.columns[1], 4u);   // floor(2560 / 1920)
  EXPECT_EQ(scaled.columns[3], 16u);  // floor(3 × 2560 / 1920) = 4
  EXPECT_EQ(scaled.columns[1919], 2558u * 4);
  EXPECT_EQ(scaled.rows[1079], 1438u);  // floor(1079 × 1440 / 1080)

  const SamplingTables one = make_sampling_tables(1, 1, 2, 2);
  EXPECT_EQ(one.columns, (std::vector<std::uint64_t>{0, 0}));
  EXPECT_EQ(one.rows, (std::vector<std::uint64_t>{0, 0}));
}

// The sizes cover strides with and without padding, odd sides, no scaling, and scaling decided by
// either side. In 33x4000 the height decides: 1080 / 4000 = 0.27, so the output is 8x1080.
TEST(ConvertFrame, FastPathsEqualTheFormulas) {
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> sizes = {
      {2, 2, 8},
      {1, 1, 4},
      {37, 23, 37 * 4},
      {64, 34, 64 * 4 + 12},
      {130, 66, 130 * 4},
      {1365, 9, 1365 * 4 + 4},
      {2561, 31, 2561 * 4},  // scaled, odd
      {3840, 18, 3840 * 4},
      {33, 4000, 33 * 4},  // tall: rows scaled
  };
  std::uint32_t seed = 1;
  // Random bytes, then bytes of only 0 and 255: the extremes reach the ends of
  // every intermediate range of the vector converters.
  for (auto [w, h, stride] : sizes) {
    for (bool extremes : {false, true}) {
      Frame f = random_frame(w, h, stride, seed++);
      if (extremes) {
        for (auto& b : f.bytes) b = (b & 1) ? 0xFF : 0x00;
      }
      const OutputSize size = scaled_output_size(w, h);
      const std::vector<std::uint8_t> expected = reference(f, size.width, size.height);
      for (ConvertKernel kernel :
           {ConvertKernel::Scalar, ConvertKernel::Sse2, ConvertKernel::Avx2, ConvertKernel::Auto}) {
        // resolve hands an explicit kernel through without probing the processor, so the test has
        // to leave out kernels that cannot run here.
        if (!kernel_available(kernel)) continue;
        // 8 is clamped to 4. 3 gives uneven bands, such as 4, 4 and 3 row pairs for the 22 output
        // rows of 37x23.
        for (unsigned processors : {1u, 3u, 8u}) {
          ConvertOptions options;
          options.processors = processors;
          options.kernel = kernel;
          Converted got = convert(f, options);
          ASSERT_TRUE(got.status) << got.status.error().text();
          ASSERT_EQ(got.i420, expected) << w << "x" << h << " kernel " << static_cast<int>(kernel)
                                        << " processors " << processors << " extremes " << extremes;
        }
      }
    }
  }
}

// Runs with default options: the machine's own processor count, the Auto kernel and plain
// std::thread.
TEST(ConvertFrame, LargeScaledFrame) {
  const Frame f = random_frame(2560, 1440, 2560 * 4, 99);
  Converted got = convert(f);
  ASSERT_TRUE(got.status);
  EXPECT_EQ(got.size, (OutputSize{1920, 1080}));
  EXPECT_EQ(got.i420, reference(f, 1920, 1080));
}

TEST(ConvertFrame, Colours) {
  struct Case {
    std::uint8_t b, g, r, y, u, v;
  };
  // For blue, Y is (25 * 255 + 128) >> 8 = 25, plus 16 is 41; U is (112 * 255 + 128) >> 8 = 112,
  // plus 128 is 240.
  for (Case c : {Case{255, 255, 255, 235, 128, 128}, Case{0, 0, 0, 16, 128, 128},
                 Case{255, 0, 0, 41, 240, 110}}) {
    for (std::uint32_t w : {1u, 40u}) {  // 1 × 1 gives 2 × 2 from the one pixel
      Converted got = convert(solid_frame(w, w, c.b, c.g, c.r));
      ASSERT_TRUE(got.status);
      const std::size_t luma = std::size_t{got.size.width} * got.size.height;
      for (std::size_t i = 0; i < got.i420.size(); ++i) {
        // U takes a quarter as many bytes as Y, so it ends at luma * 5 / 4: for 2x2, bytes 0 to 3
        // are Y, 4 is U and 5 is V.
        const std::uint8_t want = i < luma ? c.y : i < luma * 5 / 4 ? c.u : c.v;
        ASSERT_EQ(got.i420[i], want)
            << int{c.b} << "," << int{c.g} << "," << int{c.r} << " at " << i;
      }
    }
  }
}

TEST(ConvertFrame, StrideBytesAreNeverRead) {
  Frame padded = random_frame(50, 20, 50 * 4 + 36, 5);
  Frame packed{{}, 50, 20, 200};
  for (std::uint32_t row = 0; row < 20; ++row) {
    auto start = padded.bytes.begin() + std::ptrdiff_t{row} * padded.stride;
    packed.bytes.insert(packed.bytes.end(), start, start + 200);
  }
  const std::vector<std::uint8_t> want = convert(packed).i420;
  // The padding is flipped after the packed copy was made, so any padding byte that reached the
  // converter would differ from its first value.
  for (std::uint32_t row = 0; row < 20; ++row) {
    for (std::uint32_t i = 200; i < padded.stride; ++i)
      padded.bytes[row * padded.stride + i] ^= 0xFF;
  }
  EXPECT_EQ(convert(padded).i420, want);
}

TEST(ConvertFrame, SizeCheckAndEmptyFrames) {
  Frame f = random_frame(10, 6, 48, 3);
  const std::size_t required = 5 * 48 + 40;
  f.bytes.resize(required - 1);
  Converted short_by_one = convert(f);
  ASSERT_FALSE(short_by_one.status);
  EXPECT_EQ(short_by_one.status.error().text(), "BGRA buffer too small (279 < 280)");
  EXPECT_EQ(short_by_one.i420, std::vector<std::uint8_t>(short_by_one.i420.size(), 0xEE));
  // The last row now ends right after its 40 pixel bytes, without the 8 bytes of padding, and that
  // is enough.
  f.bytes.resize(required);
  EXPECT_TRUE(convert(f).status);

  // make_sampling_tables panics on a zero side, so these frames go straight to convert_frame with
  // tables of a valid size instead of through convert.
  const SamplingTables tables = make_sampling_tables(2, 2, 2, 2);
  std::vector<std::uint8_t> i420(6, 0xEE);
  for (auto [w, h] : {std::pair{0u, 2u}, {2u, 0u}, {0u, 0u}}) {
    Status s = convert_frame(f.bytes, w, h, 8, tables, i420, 2, 2);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(),
              "BGRA frame is empty (" + std::to_string(w) + "x" + std::to_string(h) + ")");
  }
  EXPECT_EQ(i420, std::vector<std::uint8_t>(6, 0xEE));
}

TEST(ConvertBands, SplitForOneToFourThreads) {
  struct Case {
    std::uint32_t oh;
    unsigned processors;
    std::uint32_t row_pairs;
    std::size_t bands;
  };
  // 10 rows on 4 processors are 5 row pairs, 2 per band, so only 3 bands; 14 rows on 3 are 7 pairs
  // in bands of 3, 3 and 1. 0 processors behaves as 1.
  const std::vector<Case> cases = {
      {1080, 1, 540, 1}, {1080, 2, 270, 2}, {1080, 3, 180, 3}, {1080, 4, 135, 4},
      {1080, 8, 135, 4}, {1080, 0, 540, 1}, {766, 4, 96, 4},   {10, 4, 2, 3},
      {2, 4, 1, 1},      {6, 4, 1, 3},      {14, 3, 3, 3},
  };
  const std::uint32_t ow = 8;
  for (const Case& c : cases) {
    EXPECT_EQ(band_row_pairs(c.oh, c.processors), c.row_pairs) << c.oh << "/" << c.processors;
    const SamplingTables tables = make_sampling_tables(ow, c.oh, ow, c.oh);
    std::vector<std::uint8_t> i420(i420_size(ow, c.oh));
    const std::vector<std::uint8_t> source(std::size_t{ow} * 4 * c.oh);
    const std::vector<Band> bands =
        split_into_bands(source, ow * 4, tables, i420, ow, c.oh, c.processors);
    ASSERT_EQ(bands.size(), c.bands) << c.oh << "/" << c.processors;
    // Consecutive pieces covering each plane exactly, whole chroma rows each.
    std::size_t y_end = 0, u_end = std::size_t{ow} * c.oh, v_end = u_end * 5 / 4;
    for (std::size_t i = 0; i < bands.size(); ++i) {
      const Band& b = bands[i];
      EXPECT_EQ(b.first_row_pair, i * c.row_pairs);
      EXPECT_EQ(b.y.data(), i420.data() + y_end);
      EXPECT_EQ(b.u.data(), i420.data() + u_end);
      EXPECT_EQ(b.v.data(), i420.data() + v_end);
      EXPECT_EQ(b.y.size(), 2 * ow * (b.u.size() / (ow / 2)));
      EXPECT_EQ(b.u.size(), b.v.size());
      if (i + 1 < bands.size()) {
        EXPECT_EQ(b.u.size(), std::size_t{c.row_pairs} * (ow / 2));
      }
      y_end += b.y.size(), u_end += b.u.size(), v_end += b.v.size();
    }
    EXPECT_EQ(y_end, std::size_t{ow} * c.oh);
    EXPECT_EQ(v_end, i420.size());
  }
}

TEST(ConvertBands, ThreadsThatCannotStartAreConvertedByTheCaller) {
  const Frame f = random_frame(64, 40, 256, 11);
  const std::vector<std::uint8_t> want = reference(f, 64, 40);
  // Each set bit refuses the band of that number: 0 and 2, then all four, then only the last. 40
  // rows on 4 processors make exactly 4 bands.
  for (int refuse_mask : {0b0101, 0b1111, 0b1000}) {
    int index = 0, started = 0;
    ConvertOptions options;
    options.processors = 4;
    options.start_thread = [&](std::function<void()> job) {
      // convert_frame calls the starter from its own thread, one band after another, so plain int
      // counters are enough.
      if (refuse_mask & (1 << index++)) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      ++started;
      return std::thread(std::move(job));
    };
    Converted got = convert(f, options);
    ASSERT_TRUE(got.status);
    EXPECT_EQ(index, 4);
    EXPECT_EQ(started, 4 - __builtin_popcount(static_cast<unsigned>(refuse_mask)));
    EXPECT_EQ(got.i420, want) << refuse_mask;
  }
}

// The band threads are not joined: the call must still return only once every
// band has been written, however late a thread gets going.
TEST(ConvertBands, ReturnsOnlyWhenEveryBandIsWritten) {
  const Frame f = random_frame(64, 40, 256, 12);
  const std::vector<std::uint8_t> want = reference(f, 64, 40);
  for (int late : {0, 3}) {
    int index = 0;
    ConvertOptions options;
    options.processors = 4;
    options.start_thread = [&](std::function<void()> job) {
      // The delay is worked out in the calling thread and copied into the new one, so no band
      // thread touches index.
      const auto delay = std::chrono::milliseconds(index++ == late ? 50 : 0);
      return std::thread([delay, job = std::move(job)] {
        std::this_thread::sleep_for(delay);
        job();
      });
    };
    Converted got = convert(f, options);
    ASSERT_TRUE(got.status);
    // Had the call come back early, the late band's rows could still hold the 0xEE fill.
    EXPECT_EQ(got.i420, want) << "late band " << late;
  }
}

}  // namespace
}  // namespace kav::stream
