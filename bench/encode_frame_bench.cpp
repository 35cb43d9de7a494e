// encode_frame at 1920 × 1080 on synthetic desktop content against direct
// OpenH264 calls with the same parameters, the same slice set-up after the first
// picture and the same timestamps. The direct peer is fed I420 pictures converted
// beforehand, so "ours / direct" includes the BGRA conversion; the second peer
// converts each frame with convert_frame first, leaving the front end itself.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <wels/codec_api.h>

#include "bench_ratio.h"
#include "stream/processor_count.h"
#include "stream/video_encoder.h"

namespace {

using namespace kav::stream;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t width = 1920, height = 1080;
constexpr std::uint32_t bitrate = 8'000'000, fps = 30;
// The benchmarks go round these pictures again and again. In BGRA each takes 8,294,400 bytes, so a
// higher count costs memory and makes the source colder in the cache.
constexpr int frame_count = 8;

// Lines of text-like strokes over a light background, a dark task bar, and a
// window that moves a little every frame.
CapturedFrame desktop(int t) {
  CapturedFrame f{std::vector<std::uint8_t>(std::size_t{width} * height * 4), width, height,
                  width * 4};
  // The window moves 16 pixels right and 9 down per frame. In the last frame, t = 7, it starts at
  // 412, 263 and ends at 1212, 763, so it never leaves the picture or reaches the task bar at row
  // 1040.
  const std::uint32_t wx = 300 + static_cast<std::uint32_t>(t) * 16,
                      wy = 200 + static_cast<std::uint32_t>(t) * 9;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &f.bytes[(std::size_t{y} * width + x) * 4];
      std::uint8_t b = 245, g = 245, r = 245;
      if (y >= height - 40) {
        b = 60, g = 50, r = 40;
      } else if ((y % 22) >= 6 && (y % 22) < 16 && (x % 70) < 58 && ((x / 2 + y / 3) % 4) == 0) {
        // Text lines repeat every 22 rows with ink on rows 6 to 15, and words are 58 pixels wide
        // with gaps of 12. The strokes are 2 pixels wide, one every 8, and step 2 pixels to the
        // left every 3 rows.
        b = g = r = 30;
      }
      // The window is painted last and replaces what lies under it.
      if (x >= wx && x < wx + 800 && y >= wy && y < wy + 500) {
        const bool title = y < wy + 30;
        // The pattern depends on the position on the screen, not in the window, so the strokes
        // stay put while the window's edges pass over them. The right 200 columns of the window
        // have no text.
        const bool text = (y % 18) < 10 && ((x + y) % 5) < 2 && x < wx + 600;
        b = title  ? 200
            : text ? 20
                   : 255,
        g = title  ? 120
            : text ? 20
                   : 255,
        r = title  ? 40
            : text ? 20
                   : 255;
      }
      // The bytes go out in the order blue, green, red, with the fourth byte set to 0.
      p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
    }
  }
  return f;
}

// Built on the first call and kept for the whole process, so every benchmark encodes the same
// pictures. Callers may hold references to the elements, since nothing changes the vector
// afterwards.
const std::vector<CapturedFrame>& frames() {
  static const std::vector<CapturedFrame> all = [] {
    std::vector<CapturedFrame> v;
    for (int t = 0; t < frame_count; ++t) v.push_back(desktop(t));
    return v;
  }();
  return all;
}

// The synthetic clock every encoder reads: one frame interval per frame.
Clock::time_point now_value{};
// Handed to the encoder through its environment. Time stands still for the encoder until a
// benchmark moves now_value, so its decisions do not depend on how fast this machine encodes.
Clock::time_point fake_now() {
  return now_value;
}

// For an even count this is the upper of the two middle values: index 120 of 240. Without values
// it is 0, which main() takes to mean that the benchmark did not run.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

void ours(benchmark::State& state, bool keyframes) {
  auto env = std::make_shared<EncoderEnvironment>();
  env->now = fake_now;
  // The clock is global and still holds the time of the benchmark before, so each run sets it back
  // before it makes its encoder.
  now_value = {};
  auto made = create_video_encoder(width, height, bitrate, fps, env);
  if (!made) return state.SkipWithError(made.error().text().c_str());
  VideoEncoder encoder = std::move(*made);
  std::vector<double> ms;
  int t = 0, skipped = 0;
  for (auto _ : state) {
    // The division is in integers, so a frame lasts 33 ms. direct() adds the same 33 to its
    // timestamp, which keeps the rate control of both encoders on the same time.
    now_value += std::chrono::milliseconds(1000 / fps);
    const auto start = Clock::now();
    // Asking for the keyframe is inside the timed part, as it is for the direct peer, where
    // encode() does it.
    if (keyframes) force_keyframe(encoder);
    // After picture 7 the sequence starts again at 0, so once every eight frames the window jumps
    // back instead of moving a little.
    auto au = encode_frame(encoder, frames()[static_cast<std::size_t>(t++ % frame_count)]);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!au) return state.SkipWithError(au.error().text().c_str());
    // An empty unit is a frame the encoder skipped. The count is shown beside the median because a
    // skipped frame takes less work and would make the time look better.
    skipped += au->empty();
    benchmark::DoNotOptimize(au->data());
  }
  state.counters["median_ms"] = median(ms);
  state.counters["skipped"] = skipped;
}

// The same parameters and calls as the front end, by hand.
class Direct {
 public:
  Direct() {
    WelsCreateSVCEncoder(&encoder_);
    SEncParamExt p;
    std::memset(&p, 0, sizeof p);
    // The defaults are loaded first and then changed field by field, so whatever is not named
    // below keeps the library's own value.
    encoder_->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = width;
    p.iPicHeight = height;
    p.iRCMode = RC_QUALITY_MODE;
    // With skipping on, rate control may drop a picture, and encode() then adds up to 0 bytes.
    p.bEnableFrameSkip = true;
    p.iTargetBitrate = bitrate;
    p.bEnableDenoise = false;
    p.fMaxFrameRate = fps;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.iMultipleThreadIdc = 0;
    encoder_->InitializeExt(&p);
    int trace = 0, format = videoFormatI420;
    // Options are passed as pointers to their values, which is why these are named variables.
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    std::memset(&info_, 0, sizeof info_);
  }
  ~Direct() {
    // The encoder is shut down first, then the object itself is given back to the library that
    // made it.
    encoder_->Uninitialize();
    WelsDestroySVCEncoder(encoder_);
  }
  // A copy would destroy the same encoder twice.
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  // Encodes one tightly packed 1920x1080 picture and answers the size of its output in bytes. The
  // timestamp is in milliseconds and has to rise from call to call, because rate control works
  // from it.
  std::size_t encode(std::uint8_t* i420, long long timestamp, bool keyframe) {
    if (keyframe) encoder_->ForceIntraFrame(true);
    SSourcePicture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = width;
    pic.iStride[1] = pic.iStride[2] = width / 2;
    pic.pData[0] = i420;
    // The U plane starts after the 2,073,600 bytes of Y and the V plane a quarter of that further
    // on; the strides above assume the same packing.
    pic.pData[1] = i420 + width * height;
    pic.pData[2] = pic.pData[1] + width * height / 4;
    pic.iPicWidth = width;
    pic.iPicHeight = height;
    pic.uiTimeStamp = timestamp;
    encoder_->EncodeFrame(&pic, &info_);
    std::size_t bytes = 0;
    // The output is spread over layers and, within them, NAL units, so its size is the sum over
    // both. The bytes themselves are not copied.
    for (int l = 0; l < info_.iLayerNum; ++l) {
      for (int n = 0; n < info_.sLayerInfo[l].iNalCount; ++n)
        bytes += info_.sLayerInfo[l].pNalLengthInByte[n];
    }
    // Runs once, after the first picture, which is therefore encoded with the settings from the
    // constructor. That one call also carries the cost of the change, and the median hides it.
    if (!tuned_) tune();
    return bytes;
  }

 private:
  void tune() {
    // Set before anything can return, so the attempt is made once whatever its outcome.
    tuned_ = true;
    const unsigned n = logical_processor_count();
    // With a single processor more slices could not be encoded side by side, so the first set-up
    // stays.
    if (n < 2) return;
    SEncParamExt p;
    std::memset(&p, 0, sizeof p);
    // Starts from the parameters the running encoder holds, so that setting them again changes the
    // slices and threads and nothing else. If they cannot be read, the encoder is left as it is.
    if (encoder_->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p) != 0) return;
    p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
    // One slice per processor up to four, with as many threads: two processors give 2 of each,
    // eight give 4.
    p.sSpatialLayers[0].sSliceArgument.uiSliceNum = std::min(n, 4u);
    p.iMultipleThreadIdc = static_cast<unsigned short>(std::min(n, 4u));
    encoder_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p);
  }

  ISVCEncoder* encoder_ = nullptr;
  SFrameBSInfo info_;
  bool tuned_ = false;
};

// Covers both hand-written peers. Without convert_each the encoder gets pictures converted in
// advance; with it, each frame is converted inside the timed part.
void direct(benchmark::State& state, bool keyframes, bool convert_each) {
  const SamplingTables tables = make_sampling_tables(width, height, width, height);
  std::vector<std::vector<std::uint8_t>> converted(
      frame_count, std::vector<std::uint8_t>(i420_size(width, height)));
  // Done before the loop, so this conversion is in no measurement.
  for (int t = 0; t < frame_count; ++t) {
    const CapturedFrame& f = frames()[static_cast<std::size_t>(t)];
    (void)convert_frame(f.bytes, width, height, f.stride, tables,
                        converted[static_cast<std::size_t>(t)], width, height);
  }
  std::vector<std::uint8_t> i420(i420_size(width, height));
  Direct encoder;
  std::vector<double> ms;
  int t = 0, skipped = 0;
  long long timestamp = 0;
  for (auto _ : state) {
    timestamp += 1000 / fps;
    const std::size_t index = static_cast<std::size_t>(t++ % frame_count);
    const auto start = Clock::now();
    std::uint8_t* picture = converted[index].data();
    // The result goes into the same buffer every time, so converting adds its own work but no
    // allocation.
    if (convert_each) {
      const CapturedFrame& f = frames()[index];
      (void)convert_frame(f.bytes, width, height, f.stride, tables, i420, width, height);
      picture = i420.data();
    }
    const std::size_t bytes = encoder.encode(picture, timestamp, keyframes);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    skipped += bytes == 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["median_ms"] = median(ms);
  state.counters["skipped"] = skipped;
}

// Both front ends in one loop, frame by frame, so that they share the machine's
// load: on a shared machine two benchmarks run one after the other measure
// different neighbours. Who goes first alternates, because the second one finds
// the source frame in the cache.
void interleaved(benchmark::State& state, bool keyframes) {
  auto env = std::make_shared<EncoderEnvironment>();
  env->now = fake_now;
  now_value = {};
  auto made = create_video_encoder(width, height, bitrate, fps, env);
  if (!made) return state.SkipWithError(made.error().text().c_str());
  VideoEncoder encoder = std::move(*made);
  const SamplingTables tables = make_sampling_tables(width, height, width, height);
  std::vector<std::uint8_t> i420(i420_size(width, height));
  Direct direct_encoder;
  std::vector<double> ours_ms, direct_ms;
  int t = 0;
  long long timestamp = 0;
  for (auto _ : state) {
    // Both clocks move on together, so in every round the two encoders see the same time for the
    // same picture.
    now_value += std::chrono::milliseconds(1000 / fps);
    timestamp += 1000 / fps;
    const CapturedFrame& f = frames()[static_cast<std::size_t>(t % frame_count)];
    const auto run_ours = [&] {
      const auto start = Clock::now();
      if (keyframes) force_keyframe(encoder);
      auto au = encode_frame(encoder, f);
      ours_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (au) benchmark::DoNotOptimize(au->data());
      return au.has_value();
    };
    // Converts first and then encodes, so that both sides start from the same BGRA picture.
    const auto run_direct = [&] {
      const auto start = Clock::now();
      (void)convert_frame(f.bytes, width, height, f.stride, tables, i420, width, height);
      const std::size_t bytes = direct_encoder.encode(i420.data(), timestamp, keyframes);
      direct_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      benchmark::DoNotOptimize(bytes);
    };
    bool ok = true;
    // Even rounds start with ours and odd ones with the direct calls. The counter moves on here,
    // after f was chosen, so both sides work on the same frame.
    if (t++ % 2 == 0) {
      ok = run_ours();
      run_direct();
    } else {
      run_direct();
      ok = run_ours();
    }
    // Looked at only after both have run, so the order of the two does not change how a failure is
    // handled.
    if (!ok) return state.SkipWithError("encode_frame failed");
  }
  state.counters["ours_ms"] = median(ours_ms);
  state.counters["direct_convert_ms"] = median(direct_ms);
}

}  // namespace

int main(int argc, char** argv) {
  // Builds the pictures now; otherwise the first benchmark to ask for them would have it in its
  // measurements.
  frames();
  for (bool key : {false, true}) {
    const std::string kind = key ? "keyframes" : "p_frames";
    // The count is fixed, so every contender encodes the same sequence: 240 frames are eight
    // seconds at 30 fps, or 30 rounds of the eight pictures. Keyframe runs use 60.
    kav::bench::with_min(benchmark::RegisterBenchmark(("encode/ours/" + kind).c_str(), ours, key))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(key ? 60 : 240);
    kav::bench::with_min(
        benchmark::RegisterBenchmark(("encode/direct/" + kind).c_str(), direct, key, false))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(key ? 60 : 240);
    kav::bench::with_min(benchmark::RegisterBenchmark(
                             ("encode/direct_with_convert/" + kind).c_str(), direct, key, true))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(key ? 60 : 240);
    kav::bench::with_min(
        benchmark::RegisterBenchmark(("encode/interleaved/" + kind).c_str(), interleaved, key))
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(key ? 60 : 240);
  }
  benchmark::Initialize(&argc, argv);
  kav::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios of median ms per frame:\n");
  for (const char* kind : {"p_frames", "keyframes"}) {
    const std::string k = kind;
    // These are the medians each benchmark worked out itself, not the mean time per iteration, so
    // a few slow frames do not move them. With repetitions the min statistic covers counters too,
    // and this is the smallest of the medians.
    const double ours_ms = reporter.counter("encode/ours/" + k, "median_ms");
    const double direct_ms = reporter.counter("encode/direct/" + k, "median_ms");
    const double with_convert_ms = reporter.counter("encode/direct_with_convert/" + k, "median_ms");
    // All three have to be there, because two of them are divisors and a filtered or failed
    // benchmark reads as 0.
    if (ours_ms > 0 && direct_ms > 0 && with_convert_ms > 0) {
      std::printf("%-10s ours %.3f ms, direct %.3f ms, direct + convert_frame %.3f ms\n", kind,
                  ours_ms, direct_ms, with_convert_ms);
      std::printf(
          "%-10s ours / direct = %.3f (conversion included); ours / (direct + convert) = %.3f "
          "(target <= 1.03)\n",
          kind, ours_ms / direct_ms, ours_ms / with_convert_ms);
    }
    // Here both figures come from one benchmark run, so this ratio can be printed even when the
    // separate benchmarks were filtered out.
    const double mixed_ours = reporter.counter("encode/interleaved/" + k, "ours_ms");
    const double mixed_direct = reporter.counter("encode/interleaved/" + k, "direct_convert_ms");
    if (mixed_ours > 0 && mixed_direct > 0) {
      std::printf(
          "%-10s interleaved: ours %.3f ms, direct + convert_frame %.3f ms, ratio %.3f (target <= "
          "1.03)\n",
          kind, mixed_ours, mixed_direct, mixed_ours / mixed_direct);
    }
  }
  benchmark::Shutdown();
  return 0;
}
