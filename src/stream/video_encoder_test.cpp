/*
 * Exercises the encoder front end twice: against a fake that records each OpenH264 call, and
 * against the real library with its output decoded again. Both enter through EncoderEnvironment,
 * with a clock that the tests move by hand so that timestamps are predictable. In the fake half,
 * the fixture owns the log and the fakes, and take_calls empties the call list, so an expectation
 * covers only what happened since the previous take.
 */
#include "stream/video_encoder.h"

#include <cmath>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace kav::stream {
namespace {

// ---- A recording stand-in for OpenH264's encoder ----

struct FakeLog {
  // Entries have the form "#id call", so one list shows the order of calls across an old encoder
  // and its replacement.
  std::vector<std::string> calls;
  // The parameters of the latest InitializeExt call, which GetOption also hands back to tune().
  SEncParamExt initialized{};
  SEncParamExt tuned{};
  std::vector<long long> timestamps;
  int created = 0;
  // Scripted results.
  int create_result = 0;
  // A non-zero result makes the matching call report failure until the test sets it back to 0.
  int initialize_result = 0;
  int set_bitrate_result = 0;
  bool skip_frames = false;
};

class FakeEncoder : public ISVCEncoder {
 public:
  explicit FakeEncoder(FakeLog& log, int id) : log_(log), id_(id) {}

  // record returns void; the comma operator lets one return statement log the call and still yield
  // 0.
  int EXTAPI Initialize(const SEncParamBase*) override { return record("Initialize"), 0; }
  int EXTAPI InitializeExt(const SEncParamExt* p) override {
    record("InitializeExt");
    // The parameters are stored even when the scripted result is a failure.
    log_.initialized = *p;
    return log_.initialize_result;
  }
  int EXTAPI GetDefaultParams(SEncParamExt* p) override {
    record("GetDefaultParams");
    p->iTemporalLayerNum = 1;  // a default that must survive
    p->iSpatialLayerNum = 1;
    return 0;
  }
  int EXTAPI Uninitialize() override { return record("Uninitialize"), 0; }
  int EXTAPI EncodeFrame(const SSourcePicture* pic, SFrameBSInfo* info) override {
    record("EncodeFrame");
    log_.timestamps.push_back(pic->uiTimeStamp);
    EXPECT_EQ(pic->iColorFormat, videoFormatI420);
    EXPECT_EQ(pic->iStride[0], pic->iPicWidth);
    EXPECT_EQ(pic->iStride[1], pic->iPicWidth / 2);
    EXPECT_EQ(pic->iStride[2], pic->iPicWidth / 2);
    EXPECT_EQ(pic->iStride[3], 0);
    // For 320x240 this puts U at byte 76800 and V at 76800 + 19200 = 96000.
    EXPECT_EQ(pic->pData[1], pic->pData[0] + pic->iPicWidth * pic->iPicHeight);
    EXPECT_EQ(pic->pData[2], pic->pData[1] + pic->iPicWidth * pic->iPicHeight / 4);
    EXPECT_EQ(pic->pData[3], nullptr);
    if (log_.skip_frames) {
      // With no layers to walk, encode_frame returns success and an empty access unit.
      info->iLayerNum = 0;
      return 0;
    }
    // Two layers: {1, 2} bytes and {3} bytes, with a marker per NAL.
    info->iLayerNum = 2;
    // The lengths and bytes are members because info receives only pointers to them, and
    // encode_frame reads through those after this call has returned.
    lengths_[0] = 1, lengths_[1] = 2, lengths_[2] = 3;
    // Filled before any address is taken, since the assignment may reallocate the vector.
    bytes_ = {0xA1, 0xB1, 0xB2, 0xC1, 0xC2, 0xC3};
    info->sLayerInfo[0].iNalCount = 2;
    info->sLayerInfo[0].pNalLengthInByte = &lengths_[0];
    info->sLayerInfo[0].pBsBuf = &bytes_[0];
    info->sLayerInfo[1].iNalCount = 1;
    // The second layer's length list starts at the third entry: one NAL of 3 bytes, beginning at
    // 0xC1.
    info->sLayerInfo[1].pNalLengthInByte = &lengths_[2];
    info->sLayerInfo[1].pBsBuf = &bytes_[3];
    return 0;
  }
  int EXTAPI EncodeParameterSets(SFrameBSInfo*) override { return 0; }
  int EXTAPI ForceIntraFrame(bool idr, int) override {
    return record(idr ? "ForceIntraFrame(IDR)" : "ForceIntraFrame"), 0;
  }
  int EXTAPI SetOption(ENCODER_OPTION id, void* p) override {
    // What the void pointer refers to depends on the option, so each case casts to the type the
    // encoder passes: an int, a float, an SBitrateInfo or a whole SEncParamExt. A mismatch would
    // read the wrong bytes without any compile error.
    switch (id) {
      case ENCODER_OPTION_TRACE_LEVEL:
        record("SetOption(TRACE_LEVEL=" + std::to_string(*static_cast<int*>(p)) + ")");
        return 0;
      case ENCODER_OPTION_DATAFORMAT:
        record("SetOption(DATAFORMAT=" + std::to_string(*static_cast<int*>(p)) + ")");
        return 0;
      case ENCODER_OPTION_BITRATE: {
        auto* b = static_cast<SBitrateInfo*>(p);
        record("SetOption(BITRATE layer " + std::to_string(b->iLayer) + "=" +
               std::to_string(b->iBitrate) + ")");
        return log_.set_bitrate_result;
      }
      case ENCODER_OPTION_FRAME_RATE:
        record("SetOption(FRAME_RATE=" + std::to_string(*static_cast<float*>(p)) + ")");
        return 0;
      case ENCODER_OPTION_SVC_ENCODE_PARAM_EXT:
        record("SetOption(SVC_ENCODE_PARAM_EXT)");
        log_.tuned = *static_cast<SEncParamExt*>(p);
        return 0;
      default:
        record("SetOption(" + std::to_string(id) + ")");
        return 0;
    }
  }
  int EXTAPI GetOption(ENCODER_OPTION id, void* p) override {
    record("GetOption(" + std::to_string(id) + ")");
    // Returning the parameters from InitializeExt imitates an encoder that reports its running
    // set-up, so tune() has something real to modify.
    if (id == ENCODER_OPTION_SVC_ENCODE_PARAM_EXT)
      *static_cast<SEncParamExt*>(p) = log_.initialized;
    return 0;
  }

 private:
  void record(const std::string& call) {
    log_.calls.push_back("#" + std::to_string(id_) + " " + call);
  }
  FakeLog& log_;
  int id_;
  int lengths_[3]{};
  std::vector<unsigned char> bytes_;
};

class EncoderFake : public ::testing::Test {
 protected:
  // The lambdas capture the fixture, so an encoder made from this environment must not outlive it.
  // Encoders local to a test body meet that, as they are destroyed before the fixture.
  std::shared_ptr<const EncoderEnvironment> environment(unsigned processors) {
    auto env = std::make_shared<EncoderEnvironment>();
    env->create = [this](ISVCEncoder** out) {
      if (log.create_result != 0) return log.create_result;
      // The id is the new creation count, so the fake at index i has id i + 1. A scripted failure
      // returns earlier and leaves the count unchanged.
      fakes.push_back(std::make_unique<FakeEncoder>(log, ++log.created));
      *out = fakes.back().get();
      return 0;
    };
    env->destroy = [this](ISVCEncoder* e) {
      // Destruction is only logged; the fake stays in the vector until the fixture goes. Its
      // address is therefore not reused, and the search matches one entry, whose index gives the
      // id.
      for (std::size_t i = 0; i < fakes.size(); ++i) {
        if (fakes[i].get() == e) log.calls.push_back("#" + std::to_string(i + 1) + " Destroy");
      }
    };
    env->processors = [processors] { return processors; };
    env->now = [this] { return clock; };
    return env;
  }
  CapturedFrame frame(std::uint32_t w, std::uint32_t h) {
    // The stride is exactly 4 * w, so rows have no padding and the buffer is the smallest that
    // fits the size.
    return CapturedFrame{std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0x80), w, h, 4 * w};
  }
  std::vector<std::string> take_calls() { return std::exchange(log.calls, {}); }

  FakeLog log;
  std::vector<std::unique_ptr<FakeEncoder>> fakes;
  // Starting at 1000 seconds rather than 0 makes a timestamp that is not relative to the encoder's
  // creation stand out.
  std::chrono::steady_clock::time_point clock{std::chrono::seconds(1000)};
};

TEST_F(EncoderFake, FirstEncodeInitialisesInOrderWithTheFixedParameters) {
  auto encoder = create_video_encoder(2560, 1440, 1'500'000, 90, environment(8));
  ASSERT_TRUE(encoder);
  EXPECT_EQ(take_calls(), std::vector<std::string>{});  // creation initialises nothing
  // Both sides of 2560x1440 are scaled by 0.75, and the requested 90 frames per second is clamped
  // to 60.
  EXPECT_EQ(encoder->output_size(), (OutputSize{1920, 1080}));
  EXPECT_EQ(encoder->current_frame_rate(), 60.0f);

  auto first = encode_frame(*encoder, frame(2560, 1440));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, (std::vector<std::uint8_t>{0xA1, 0xB1, 0xB2, 0xC1, 0xC2, 0xC3}));
  // The first four calls come from initialize() and the last two from tune(). Format 23 is
  // videoFormatI420, and option 3 is ENCODER_OPTION_SVC_ENCODE_PARAM_EXT.
  EXPECT_EQ(take_calls(),
            (std::vector<std::string>{"#1 GetDefaultParams", "#1 InitializeExt",
                                      "#1 SetOption(TRACE_LEVEL=0)", "#1 SetOption(DATAFORMAT=23)",
                                      "#1 EncodeFrame", "#1 GetOption(3)",
                                      "#1 SetOption(SVC_ENCODE_PARAM_EXT)"}));
  const SEncParamExt& p = log.initialized;
  EXPECT_EQ(p.iUsageType, CAMERA_VIDEO_REAL_TIME);
  EXPECT_EQ(p.iPicWidth, 1920);
  EXPECT_EQ(p.iPicHeight, 1080);
  EXPECT_EQ(p.iRCMode, RC_QUALITY_MODE);
  EXPECT_TRUE(p.bEnableFrameSkip);
  EXPECT_EQ(p.iTargetBitrate, 1'500'000);
  EXPECT_FALSE(p.bEnableDenoise);
  EXPECT_EQ(p.fMaxFrameRate, 60.0f);
  EXPECT_EQ(p.eSpsPpsIdStrategy, CONSTANT_ID);
  EXPECT_EQ(p.iMultipleThreadIdc, 0);
  EXPECT_EQ(p.iTemporalLayerNum, 1);  // OpenH264's defaults stay
  // Eight processors: four slices and four threads after the first picture.
  EXPECT_EQ(log.tuned.sSpatialLayers[0].sSliceArgument.uiSliceMode, SM_FIXEDSLCNUM_SLICE);
  EXPECT_EQ(log.tuned.sSpatialLayers[0].sSliceArgument.uiSliceNum, 4u);
  EXPECT_EQ(log.tuned.iMultipleThreadIdc, 4);
  EXPECT_TRUE(encoder->tuned());

  // Later frames go straight to EncodeFrame.
  ASSERT_TRUE(encode_frame(*encoder, frame(2560, 1440)));
  // Neither initialize() nor tune() runs again, because the size is unchanged and tuned_ is set.
  EXPECT_EQ(take_calls(), std::vector<std::string>{"#1 EncodeFrame"});
}

TEST_F(EncoderFake, TuningFollowsTheProcessorCount) {
  for (auto [processors, slices] : {std::pair{1u, 0u}, {2u, 2u}, {3u, 3u}}) {
    // With one processor tune() sends no parameters, so the cleared zeros remain and match the
    // expected 0 slices.
    log.tuned = {};
    auto encoder = create_video_encoder(64, 64, 1'000'000, 30, environment(processors));
    ASSERT_TRUE(encode_frame(*encoder, frame(64, 64)));
    EXPECT_TRUE(encoder->tuned());
    EXPECT_EQ(log.tuned.sSpatialLayers[0].sSliceArgument.uiSliceNum, slices) << processors;
    EXPECT_EQ(log.tuned.iMultipleThreadIdc, slices) << processors;
  }
}

TEST_F(EncoderFake, TargetChangesReplaceBeforeTheFirstPictureAndApplyInPlaceAfter) {
  auto encoder = create_video_encoder(640, 360, 1'000'000, 3, environment(1));
  ASSERT_TRUE(encoder);
  EXPECT_EQ(encoder->current_frame_rate(), 5.0f);  // 3 is applied as 5

  // The requested 0 is clamped to 5, which is the rate already running.
  update_encoder_targets(*encoder, 1'000'000, 0);  // same values: nothing happens
  EXPECT_EQ(log.created, 1);
  update_encoder_targets(*encoder, 2'000'000, 30);  // not tuned yet: replaced
  EXPECT_EQ(log.created, 2);
  EXPECT_EQ(encoder->current_bitrate(), 2'000'000u);
  EXPECT_EQ(encoder->config().target_bitrate, 2'000'000u);
  // Only the old encoder appears here: its replacement was created first, but creation alone makes
  // no calls on it.
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"#1 Uninitialize", "#1 Destroy"}));

  ASSERT_TRUE(encode_frame(*encoder, frame(640, 360)));
  take_calls();
  // One processor still leaves the encoder tuned, so both targets go in as options. Layer 4 is
  // SPATIAL_LAYER_ALL, and 90 is sent as 60.
  update_encoder_targets(*encoder, 3'000'000, 90);
  EXPECT_EQ(log.created, 2);
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"#2 SetOption(BITRATE layer 4=3000000)",
                                                    "#2 SetOption(FRAME_RATE=60.000000)"}));
  EXPECT_EQ(encoder->current_bitrate(), 3'000'000u);
  EXPECT_EQ(encoder->current_frame_rate(), 60.0f);

  // A refused change is not recorded, so the next call tries again.
  log.set_bitrate_result = 1;
  update_encoder_targets(*encoder, 4'000'000, 60);
  // The frame rate already matches, so each of the two calls sends the bitrate alone.
  update_encoder_targets(*encoder, 4'000'000, 60);
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"#2 SetOption(BITRATE layer 4=4000000)",
                                                    "#2 SetOption(BITRATE layer 4=4000000)"}));
  EXPECT_EQ(encoder->current_bitrate(), 3'000'000u);
}

TEST_F(EncoderFake, FailedReplacementKeepsTheOldEncoder) {
  auto encoder = create_video_encoder(640, 360, 1'000'000, 30, environment(1));
  log.create_result = 5;
  update_encoder_targets(*encoder, 2'000'000, 30);
  EXPECT_EQ(encoder->current_bitrate(), 1'000'000u);
  // A new frame size needs a new encoder, and this time the creation error reaches the caller;
  // update_encoder_targets above returns nothing and just keeps the old rates.
  auto failed = encode_frame(*encoder, frame(800, 600));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "Failed to initialize OpenH264 encoder: OpenH264 returned error code 5");
  EXPECT_EQ(encoder->input_width(), 640u);
  log.create_result = 0;
  // A frame of the original size shows that the kept encoder still works after two failed
  // replacements.
  EXPECT_TRUE(encode_frame(*encoder, frame(640, 360)));
}

TEST_F(EncoderFake, SizeChangeReplacesKeepingRatesAndRestartsTimestamps) {
  auto encoder = create_video_encoder(1920, 1080, 1'200'000, 30, environment(1));
  clock += std::chrono::milliseconds(40);
  ASSERT_TRUE(encode_frame(*encoder, frame(1920, 1080)));
  clock += std::chrono::microseconds(33'900);
  ASSERT_TRUE(encode_frame(*encoder, frame(1920, 1080)));
  update_encoder_targets(*encoder, 1'500'000, 24);  // tuned: in place
  take_calls();

  clock += std::chrono::milliseconds(10);
  auto replaced = encode_frame(*encoder, frame(2560, 1440));
  ASSERT_TRUE(replaced);
  // The old encoder is released before the new one is initialised, since initialisation waits
  // until the frame has been converted. No tuning calls follow because there is one processor.
  EXPECT_EQ(take_calls(),
            (std::vector<std::string>{"#1 Uninitialize", "#1 Destroy", "#2 GetDefaultParams",
                                      "#2 InitializeExt", "#2 SetOption(TRACE_LEVEL=0)",
                                      "#2 SetOption(DATAFORMAT=23)", "#2 EncodeFrame"}));
  // The output size is the same as before, yet the encoder was replaced: the comparison uses the
  // capture size, to which the sampling tables are bound.
  EXPECT_EQ(encoder->output_size(), (OutputSize{1920, 1080}));
  EXPECT_EQ(encoder->current_bitrate(), 1'500'000u);
  // The replacement is configured with the updated rates, not with the 1'200'000 and 30 given at
  // creation.
  EXPECT_EQ(log.initialized.iTargetBitrate, 1'500'000);
  EXPECT_EQ(log.initialized.fMaxFrameRate, 24.0f);
  // The second frame comes 40 + 33.9 = 73.9 ms after creation and is truncated to 73. The third is
  // 0 because its encoder is created within the same call, while the clock stands still.
  EXPECT_EQ(log.timestamps, (std::vector<long long>{40, 73, 0}));
}

TEST_F(EncoderFake, FailedInitialisationIsRetriedAndSkippedFramesAreEmpty) {
  auto encoder = create_video_encoder(320, 240, 500'000, 30, environment(4));
  log.initialize_result = 3;
  auto failed = encode_frame(*encoder, frame(320, 240));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "OpenH264 encode error: OpenH264 returned error code 3");
  // initialize() returned before recording a size, which is what makes the next call start over.
  EXPECT_FALSE(encoder->initialized_size());

  log.initialize_result = 0;
  log.skip_frames = true;
  take_calls();
  auto skipped = encode_frame(*encoder, frame(320, 240));
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());
  // The retry begins with GetDefaultParams again and does not resume at the step that failed.
  EXPECT_EQ(take_calls().front(), "#1 GetDefaultParams");
  EXPECT_TRUE(encoder->tuned());  // even a skipped picture counts
}

TEST_F(EncoderFake, ConversionAndSizeErrorsFailTheCall) {
  auto encoder = create_video_encoder(64, 32, 500'000, 30, environment(1));
  CapturedFrame shortened = frame(64, 32);
  // A 64x32 frame needs 64 * 32 * 4 = 8192 bytes, so this one is a single byte short. The
  // conversion rejects it before OpenH264 is initialised.
  shortened.bytes.pop_back();
  auto failed = encode_frame(*encoder, shortened);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "BGRA buffer too small (8191 < 8192)");

  auto empty = create_video_encoder(0, 1080, 500'000, 30, environment(1));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "BGRA frame is empty (0x1080)");
  // The size 0x0 differs from 64x32, so a replacement is attempted and refused, and the existing
  // encoder keeps its size.
  EXPECT_FALSE(encode_frame(*encoder, CapturedFrame{{}, 0, 0, 0}));
  EXPECT_EQ(encoder->input_width(), 64u);
}

TEST_F(EncoderFake, ForcedKeyframeAndMoves) {
  auto made = create_video_encoder(64, 32, 500'000, 30, environment(1));
  VideoEncoder encoder = std::move(*made);
  // The request goes straight to the encoder, even though no frame has initialised it yet.
  force_keyframe(encoder);
  EXPECT_EQ(take_calls(), std::vector<std::string>{"#1 ForceIntraFrame(IDR)"});
  {
    // The moved-from object is left with a null pointer, for which the deleter does not run, so
    // the encoder is released once, when this scope ends.
    VideoEncoder moved = std::move(encoder);
    EXPECT_EQ(moved.output_size(), (OutputSize{64, 32}));
  }
  EXPECT_EQ(take_calls(), (std::vector<std::string>{"#1 Uninitialize", "#1 Destroy"}));
}

// ---- The real OpenH264 encoder and decoder ----

class Decoder {
 public:
  Decoder() {
    EXPECT_EQ(WelsCreateDecoder(&decoder_), 0);
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    EXPECT_EQ(decoder_->Initialize(&param), 0);
  }
  ~Decoder() {
    // Uninitialize must come before the decoder is destroyed, the same order the encoder's deleter
    // keeps.
    decoder_->Uninitialize();
    WelsDestroyDecoder(decoder_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The decoded picture's size, or nothing.
  std::optional<OutputSize> decode(const std::vector<std::uint8_t>& au) {
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    const DECODING_STATE state =
        decoder_->DecodeFrameNoDelay(au.data(), static_cast<int>(au.size()), planes, &info);
    // A status of 1 means that a picture is ready. An error-free call that produced no picture
    // therefore also returns nothing.
    if (state != dsErrorFree || info.iBufferStatus != 1) return std::nullopt;
    return OutputSize{static_cast<std::uint32_t>(info.UsrData.sSystemBuffer.iWidth),
                      static_cast<std::uint32_t>(info.UsrData.sSystemBuffer.iHeight)};
  }

 private:
  ISVCDecoder* decoder_ = nullptr;
};

// NAL unit types of an Annex B byte stream, in order.
std::vector<int> nal_types(const std::vector<std::uint8_t>& au) {
  std::vector<int> types;
  // The bound keeps the byte after a three-byte start code readable. A four-byte start code, 00 00
  // 00 01, is matched from its second zero.
  for (std::size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      // The low five bits hold the type: 0x67 gives 7 (SPS), 0x68 gives 8 (PPS) and 0x65 gives 5
      // (IDR slice).
      types.push_back(au[i + 3] & 0x1F);
      // Moves to the header byte; the loop's own increment then steps past it.
      i += 3;
    }
  }
  return types;
}

bool has(const std::vector<int>& v, int x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// A desktop: a light background with rows of dark "text" and a window that moves.
CapturedFrame desktop(std::uint32_t w, std::uint32_t h, int t) {
  CapturedFrame f{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h, 4 * w};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &f.bytes[(std::size_t{y} * w + x) * 4];
      // Lines of "words" in the left half: strokes two pixels wide.
      const bool text = x < w / 2 && (y % 20) >= 6 && (y % 20) < 14 && (x % 40) < 30 &&
                        ((x / 2 + (y % 20) / 4) % 3) == 0;
      std::uint8_t shade = text ? 40 : 235;
      // The window moves 12 pixels right and 5 down per step, so at t = 6 its corner is at (112,
      // 60). The motion gives successive frames different content.
      const std::uint32_t wx = 40 + static_cast<std::uint32_t>(t) * 12,
                          wy = 30 + static_cast<std::uint32_t>(t) * 5;
      const bool window = x >= wx && x < wx + w / 3 && y >= wy && y < wy + h / 3;
      // The bytes are in the order blue, green, red, so the window is a shade of blue against the
      // grey desktop.
      p[0] = window ? 180 : shade, p[1] = window ? 110 : shade, p[2] = window ? 40 : shade,
      p[3] = 0;
    }
  }
  return f;
}

// OpenH264 itself, with a clock that advances one frame interval per frame, as the
// capture loop's pacing does (frames stamped a few microseconds apart would be
// skipped by its rate control).
class EncoderOpenH264 : public ::testing::Test {
 protected:
  EncoderOpenH264() {
    auto env = std::make_shared<EncoderEnvironment>();
    // The encoder reads the fixture's clock on each frame, so time stands still unless next_frame
    // is called.
    env->now = [this] { return clock_; };
    environment_ = env;
  }
  // Integer division makes the step for 30 frames per second 33 ms.
  void next_frame(int fps) { clock_ += std::chrono::milliseconds(1000 / fps); }
  std::shared_ptr<const EncoderEnvironment> environment_;
  std::chrono::steady_clock::time_point clock_{};
};

TEST_F(EncoderOpenH264, RoundTripKeyframesRatesAndSizes) {
  auto made = create_video_encoder(640, 360, 4'000'000, 30, environment_);
  ASSERT_TRUE(made) << made.error().text();
  VideoEncoder& encoder = *made;
  Decoder decoder;

  int decoded = 0;
  for (int t = 0; t < 12; ++t) {
    // The request must come before the encode call, because it applies to the next picture.
    if (t == 6) force_keyframe(encoder);
    if (t == 3) {
      // Tuned after the first picture: applied in place, the stream goes on.
      ASSERT_TRUE(encoder.tuned());
      // The clock keeps stepping by 33 ms although the target is now one frame per 50 ms, so rate
      // control may skip some of the later frames.
      update_encoder_targets(encoder, 3'000'000, 20);
      EXPECT_EQ(encoder.current_bitrate(), 3'000'000u);
      EXPECT_EQ(encoder.current_frame_rate(), 20.0f);
      EXPECT_TRUE(encoder.tuned());
    }
    next_frame(30);
    auto au = encode_frame(encoder, desktop(640, 360, t));
    ASSERT_TRUE(au) << au.error().text();
    if (au->empty()) {  // skipped by rate control
      // The first picture and the forced keyframe have to produce data; other frames may be
      // skipped.
      EXPECT_NE(t, 0);
      EXPECT_NE(t, 6);
      continue;
    }
    const std::vector<int> types = nal_types(*au);
    if (t == 0 || t == 6) {
      EXPECT_TRUE(has(types, 5)) << "frame " << t << " is not an IDR";
      // Types 7 and 8 are the parameter sets, which let a decoder start at this picture without
      // earlier data.
      EXPECT_TRUE(has(types, 7) && has(types, 8)) << "frame " << t;
    } else if (t > 1 && t != 7) {
      // (The slice set-up after the first picture may restart the stream once.)
      EXPECT_FALSE(has(types, 5)) << "frame " << t;
    }
    // One decoder receives the non-empty units in order, because pictures between keyframes are
    // predicted from earlier ones.
    auto size = decoder.decode(*au);
    ASSERT_TRUE(size) << "frame " << t;
    EXPECT_EQ(*size, (OutputSize{640, 360}));
    ++decoded;
  }
  // Up to four of the twelve frames may be skipped.
  EXPECT_GE(decoded, 8);

  // A new capture size makes a new encoder whose first picture is an IDR.
  next_frame(30);
  auto au = encode_frame(encoder, desktop(2560, 1440, 0));
  ASSERT_TRUE(au) << au.error().text();
  EXPECT_EQ(encoder.output_size(), (OutputSize{1920, 1080}));
  EXPECT_EQ(encoder.current_bitrate(), 3'000'000u);
  // tune() runs only after a successful initialize(), so a tuned encoder must have been
  // initialised at its current output size.
  EXPECT_FALSE(encoder.tuned() && encoder.initialized_size() != encoder.output_size());
  EXPECT_TRUE(has(nal_types(*au), 5));
  // The decoder from the smaller stream is kept, so this also checks that the new stream can
  // follow the old one directly.
  auto size = decoder.decode(*au);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (OutputSize{1920, 1080}));

  // Before its first picture a rate change replaces it.
  auto fresh = create_video_encoder(320, 240, 800'000, 30, environment_);
  ASSERT_TRUE(fresh);
  // The frame rate is unchanged here; a different bitrate alone is enough to cause a replacement,
  // which starts out untuned.
  update_encoder_targets(*fresh, 900'000, 30);
  EXPECT_FALSE(fresh->tuned());
  EXPECT_EQ(fresh->config().target_bitrate, 900'000u);
  next_frame(30);
  auto first = encode_frame(*fresh, desktop(320, 240, 1));
  ASSERT_TRUE(first);
  EXPECT_TRUE(has(nal_types(*first), 5));
}

}  // namespace
}  // namespace kav::stream
