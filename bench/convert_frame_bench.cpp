// convert_frame against libyuv (single-threaded): ARGBToI420 at 1920 × 1080, and
// ARGBScale without filtering followed by ARGBToI420 for the scaled sizes.
// libyuv's "ARGB" is the byte order B, G, R, A in memory, the same as ours.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include "bench_ratio.h"
#include "stream/frame_convert.h"

namespace {

using kav::stream::ConvertKernel;

struct Size {
  std::uint32_t width, height;
};

// The first entry has to stay 1920x1080: the interleaved benchmark takes sizes[0], carries that
// size in its name and accepts only sizes that need no scaling.
const Size sizes[] = {{1920, 1080}, {2560, 1440}, {3840, 2160}};

// Fills the picture with noise, one generator call per byte. The seed is fixed, so every benchmark
// of a size converts exactly the same bytes, in this run and in the next.
std::vector<std::uint8_t> desktop(Size s) {
  std::vector<std::uint8_t> bytes(std::size_t{s.width} * s.height * 4);
  std::mt19937 rng(7);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(rng());
  return bytes;
}

// Gives the last part of the benchmark names, such as 2560x1440. Registration and the ratio
// lookups both use it, so their keys agree.
std::string size_name(Size s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height);
}

// The tables and both buffers are made before the loop, so the time is that of convert_frame
// alone, writing into memory that is already allocated.
void ours(benchmark::State& state, Size s, unsigned threads, ConvertKernel kernel) {
  const auto source = desktop(s);
  const auto out = kav::stream::scaled_output_size(s.width, s.height);
  const auto tables = kav::stream::make_sampling_tables(s.width, s.height, out.width, out.height);
  std::vector<std::uint8_t> i420(kav::stream::i420_size(out.width, out.height));
  kav::stream::ConvertOptions options;
  // This is what sets the 4_bands and 1_band variants apart; the kernel is chosen separately, so
  // the SSE2 and scalar runs differ from the plain one-band run in nothing else.
  options.processors = threads;
  options.kernel = kernel;
  for (auto _ : state) {
    auto status = kav::stream::convert_frame(source, s.width, s.height, s.width * 4, tables, i420,
                                             out.width, out.height, options);
    if (!status) state.SkipWithError(status.error().text().c_str());
    benchmark::DoNotOptimize(i420.data());
    // Together with the line above, this makes the compiler treat the output as read, so the
    // writes to it cannot be dropped.
    benchmark::ClobberMemory();
  }
  state.counters["out_rows"] = out.height;
}

// Does the same job as ours() with library calls. The output size comes from the same
// scaled_output_size, so both sides produce the same number of pixels.
void libyuv_peer(benchmark::State& state, Size s) {
  const auto source = desktop(s);
  const auto out = kav::stream::scaled_output_size(s.width, s.height);
  const bool scaled = out.width != s.width || out.height != s.height;
  // The scaling pass needs somewhere to put its picture; at identity sizes there is no such pass
  // and the vector stays empty.
  std::vector<std::uint8_t> scaled_argb(scaled ? std::size_t{out.width} * out.height * 4 : 0);
  std::vector<std::uint8_t> i420(kav::stream::i420_size(out.width, out.height));
  const int ow = static_cast<int>(out.width), oh = static_cast<int>(out.height);
  std::uint8_t* y = i420.data();
  // The planes lie one after another in the one buffer. At 1920x1080 the U plane starts at byte
  // 2,073,600 and the V plane 518,400 further on, at 2,592,000, which gives 3,110,400 bytes in
  // all.
  std::uint8_t* u = y + std::size_t{out.width} * out.height;
  std::uint8_t* v = u + std::size_t{out.width / 2} * (out.height / 2);
  for (auto _ : state) {
    const std::uint8_t* argb = source.data();
    // Set afresh in each iteration, because the scaling branch replaces both the pointer and the
    // stride with those of the intermediate picture.
    int stride = static_cast<int>(s.width * 4);
    if (scaled) {
      // Without a filter each output pixel is one picked source pixel. This pass writes the whole
      // small picture to memory before the next one reads it, and both passes are in the measured
      // time.
      libyuv::ARGBScale(source.data(), stride, static_cast<int>(s.width),
                        static_cast<int>(s.height), scaled_argb.data(), ow * 4, ow, oh,
                        libyuv::kFilterNone);
      argb = scaled_argb.data();
      stride = ow * 4;
    }
    libyuv::ARGBToI420(argb, stride, y, ow, u, ow / 2, v, ow / 2, ow, oh);
    benchmark::DoNotOptimize(i420.data());
    benchmark::ClobberMemory();
  }
}

// Takes the rank q * (n - 1), rounded down: for 600 values and q = 0.5 that is index 299. Only
// that one element has to be in its sorted place, so a full sort is not needed. Without values the
// answer is 0.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  const auto at = static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + at, v.end());
  return v[static_cast<std::size_t>(at)];
}

// 4 bands, 1 band and libyuv in turn within one loop, so that all three share
// the machine's load; the order rotates so that none always runs right after
// another has brought the source into the cache. Counters in µs.
void interleaved(benchmark::State& state, Size s) {
  const auto source = desktop(s);
  const auto out = kav::stream::scaled_output_size(s.width, s.height);
  // The libyuv branch below makes a single ARGBToI420 call and has no scaling pass, so at a scaled
  // size the contenders would not do the same work.
  if (out.width != s.width || out.height != s.height) {
    return state.SkipWithError("interleaved runs at identity sizes only");
  }
  const auto tables = kav::stream::make_sampling_tables(s.width, s.height, out.width, out.height);
  // One output buffer each: a shared one would be written by the band threads'
  // processors just before libyuv writes it from this one, and the other way round.
  std::vector<std::uint8_t> i420[3];
  for (auto& buffer : i420) buffer.resize(kav::stream::i420_size(out.width, out.height));
  const int w = static_cast<int>(s.width), h = static_cast<int>(s.height);
  std::vector<double> times[3];
  // Does one timed conversion and files it under its contender: 0 is four bands, 1 is one band, 2
  // is libyuv. All three read the same source.
  const auto run = [&](int which) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::uint8_t>& buffer = i420[which];
    if (which == 2) {
      std::uint8_t* y = buffer.data();
      std::uint8_t* u = y + std::size_t{s.width} * s.height;
      std::uint8_t* v = u + std::size_t{s.width / 2} * (s.height / 2);
      libyuv::ARGBToI420(source.data(), w * 4, y, w, u, w / 2, v, w / 2, w, h);
    } else {
      kav::stream::ConvertOptions options;
      // Only the number of processors is set; the kernel keeps the default of ConvertOptions.
      options.processors = which == 0 ? 4 : 1;
      (void)kav::stream::convert_frame(source, s.width, s.height, s.width * 4, tables, buffer,
                                       out.width, out.height, options);
    }
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
    times[which].push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
  };
  int turn = 0;
  for (auto _ : state) {
    // The starting contender moves on by one each round: 0 1 2, then 1 2 0, then 2 0 1, so over
    // three rounds each of them has run in each place.
    for (int k = 0; k < 3; ++k) run((turn + k) % 3);
    ++turn;
  }
  const char* names[3] = {"4_bands", "1_band", "libyuv"};
  for (int k = 0; k < 3; ++k) {
    // Gives names such as 4_bands_min and libyuv_median, which main() puts together again. The
    // benchmark's own time is the sum of three conversions and is of no use for the ratios.
    state.counters[std::string(names[k]) + "_min"] = quantile(times[k], 0);
    state.counters[std::string(names[k]) + "_median"] = quantile(times[k], 0.5);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Every size gets the same five variants. The part of the name before the size is repeated word
  // for word in the ratio lookups below, so a change here needs the same change there.
  for (Size s : sizes) {
    const std::string n = size_name(s);
    kav::bench::with_min(benchmark::RegisterBenchmark(("convert/ours_4_bands/" + n).c_str(), ours,
                                                      s, 4u, ConvertKernel::Auto))
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    kav::bench::with_min(benchmark::RegisterBenchmark(("convert/ours_1_band/" + n).c_str(), ours, s,
                                                      1u, ConvertKernel::Auto))
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    kav::bench::with_min(benchmark::RegisterBenchmark(("convert/ours_1_band_sse2/" + n).c_str(),
                                                      ours, s, 1u, ConvertKernel::Sse2))
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    kav::bench::with_min(benchmark::RegisterBenchmark(("convert/ours_1_band_scalar/" + n).c_str(),
                                                      ours, s, 1u, ConvertKernel::Scalar))
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    kav::bench::with_min(
        benchmark::RegisterBenchmark(("convert/libyuv/" + n).c_str(), libyuv_peer, s))
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  // The count is fixed, so a repetition has 600 samples for each contender, 1,800 conversions in
  // all, behind its minimum and median.
  kav::bench::with_min(
      benchmark::RegisterBenchmark("convert/interleaved/1920x1080", interleaved, sizes[0]))
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime()
      ->Iterations(600);
  benchmark::Initialize(&argc, argv);
  kav::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nRatios (time of ours / time of libyuv, single-threaded libyuv):\n");
  for (Size s : sizes) {
    const std::string n = size_name(s);
    // Both times were measured in microseconds, so the quotient has no unit; below 1 means ours
    // was faster. Nothing is printed for a pair when one side did not run.
    reporter.ratio("4 bands / libyuv at " + n, "convert/ours_4_bands/" + n, "convert/libyuv/" + n,
                   n == "1920x1080" ? "<= 1.0" : "-");
    reporter.ratio("1 band / libyuv at " + n, "convert/ours_1_band/" + n, "convert/libyuv/" + n,
                   "<= 2.0");
    reporter.ratio("1 band SSE2 / libyuv at " + n, "convert/ours_1_band_sse2/" + n,
                   "convert/libyuv/" + n, "-");
    reporter.ratio("1 band scalar / libyuv at " + n, "convert/ours_1_band_scalar/" + n,
                   "convert/libyuv/" + n, "-");
  }
  const std::string mixed = "convert/interleaved/1920x1080";
  for (const char* statistic : {"min", "median"}) {
    const double yuv = reporter.counter(mixed, std::string("libyuv_") + statistic);
    // The counter reads as 0 when the interleaved benchmark was filtered out or skipped, and it is
    // the divisor of both ratios.
    if (yuv <= 0) continue;
    std::printf(
        "interleaved at 1920x1080 (%s of each): 4 bands / libyuv %.3f (target <= 1.0), "
        "1 band / libyuv %.3f (target <= 2.0)\n",
        statistic, reporter.counter(mixed, std::string("4_bands_") + statistic) / yuv,
        reporter.counter(mixed, std::string("1_band_") + statistic) / yuv);
  }
  benchmark::Shutdown();
  return 0;
}
