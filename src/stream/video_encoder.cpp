/*
 * Turns captured frames into H.264 access units through one OpenH264 encoder per capture size.
 * Creation only allocates; the first encode_frame converts the pixels to I420, initialises
 * OpenH264, encodes, and then tunes slices and threads. The tuned_ flag decides how a rate change
 * is applied: by swapping the whole object before that point, through encoder options after it. A
 * replacement is built completely before it is moved over the old encoder, so a failed creation
 * leaves the old one usable.
 */
#include "stream/video_encoder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "stream/processor_count.h"

namespace kav::stream {

namespace {

Error library_error(int code) {
  return Error(fmt::format("OpenH264 returned error code {}", code));
}

std::unexpected<Error> encode_error(int code) {
  return kav::fail(fmt::format("OpenH264 encode error: {}", library_error(code).text()));
}

// Saturates for OpenH264's signed fields: 3'000'000'000 becomes 2'147'483'647 instead of a
// negative number.
int to_int(std::uint32_t v) {
  return static_cast<int>(std::min<std::uint32_t>(v, std::numeric_limits<int>::max()));
}

// Float to unsigned by truncation, saturating (NaN gives 0).
std::uint32_t truncate_frame_rate(float f) {
  // The negated comparison sends NaN down this branch along with zero and negative rates; `f <= 0`
  // would let NaN through.
  if (!(f > 0.0f)) return 0;
  // The limit is 2^32. Converting a float that large to a 32-bit unsigned is undefined, so it has
  // to be caught before the cast.
  if (f >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(f);
}

}  // namespace

std::shared_ptr<const EncoderEnvironment> default_encoder_environment() {
  static const auto environment = std::make_shared<const EncoderEnvironment>();
  return environment;
}

std::uint32_t clamp_frame_rate(std::uint32_t frame_rate) {
  return std::clamp(frame_rate, 5u, 60u);
}

// The deleter holds its own reference to the environment, so the destroy function is still there
// whatever happens to environment_. Uninitialize also runs for an encoder that was never
// initialised.
void VideoEncoder::Release::operator()(ISVCEncoder* encoder) const {
  encoder->Uninitialize();
  environment->destroy(encoder);
}

VideoEncoder& VideoEncoder::operator=(VideoEncoder&& other) noexcept {
  // Without this check a self-move would destroy the encoder in the reset below and leave the
  // object with none.
  if (this == &other) return *this;
  encoder_.reset();  // Uninitialize and destroy before the tables and the buffer go
  tables_ = std::move(other.tables_);
  i420_ = std::move(other.i420_);
  bitstream_ = std::move(other.bitstream_);
  config_ = other.config_;
  environment_ = std::move(other.environment_);
  // The deleter moves with the pointer, so the encoder is later destroyed through the environment
  // that created it.
  encoder_ = std::move(other.encoder_);
  initialized_ = other.initialized_;
  start_ = other.start_;
  input_width_ = other.input_width_;
  input_height_ = other.input_height_;
  output_ = other.output_;
  bitrate_ = other.bitrate_;
  frame_rate_ = other.frame_rate_;
  tuned_ = other.tuned_;
  return *this;
}

unsigned VideoEncoder::processors() const {
  return environment_->processors ? environment_->processors() : logical_processor_count();
}

Result<VideoEncoder> create_video_encoder(std::uint32_t width, std::uint32_t height,
                                          std::uint32_t bitrate, std::uint32_t frame_rate,
                                          std::shared_ptr<const EncoderEnvironment> environment) {
  if (width == 0 || height == 0) {
    return kav::fail(fmt::format("BGRA frame is empty ({}x{})", width, height));
  }
  const OutputSize output = scaled_output_size(width, height);
  const std::uint32_t fps = clamp_frame_rate(frame_rate);

  ISVCEncoder* raw = nullptr;
  const int rc = environment->create(&raw);
  if (rc != 0 || raw == nullptr) {
    // A zero code with a null pointer gets its own message, because there is no error code to
    // report.
    if (rc == 0 && raw == nullptr) {
      return kav::fail("Failed to initialize OpenH264 encoder: OpenH264 made no encoder");
    }
    return kav::fail(
        fmt::format("Failed to initialize OpenH264 encoder: {}", library_error(rc).text()));
  }

  VideoEncoder e;
  // Ownership starts here, so an exception from the allocations below still releases the encoder.
  // The deleter copies the environment, which is why this must come before the move on the next
  // statement.
  e.encoder_ =
      std::unique_ptr<ISVCEncoder, VideoEncoder::Release>(raw, VideoEncoder::Release{environment});
  e.environment_ = std::move(environment);
  e.tables_ = make_sampling_tables(width, height, output.width, output.height);
  e.i420_.assign(i420_size(output.width, output.height), 0);
  e.bitstream_ = std::make_unique<SFrameBSInfo>();
  std::memset(e.bitstream_.get(), 0, sizeof(SFrameBSInfo));
  // config_ holds the creation values that initialize() reads later, while bitrate_ and
  // frame_rate_ follow changes made in place.
  e.config_.target_bitrate = bitrate;
  e.config_.max_frame_rate = static_cast<float>(fps);
  // Timestamps count from this moment, so a replacement encoder starts again near 0.
  e.start_ = e.environment_->now();
  e.input_width_ = width;
  e.input_height_ = height;
  e.output_ = output;
  e.bitrate_ = bitrate;
  e.frame_rate_ = static_cast<float>(fps);
  return e;
}

void update_encoder_targets(VideoEncoder& encoder, std::uint32_t bitrate,
                            std::uint32_t frame_rate) {
  // The rate is clamped before it is compared, so asking for 90 while running at 60 is no change.
  const float fps = static_cast<float>(clamp_frame_rate(frame_rate));
  // A NaN current rate compares unequal, so it counts as a change.
  const bool fps_changed = !(fps == encoder.frame_rate_);
  if (encoder.tuned_) {
    if (bitrate != encoder.bitrate_) {
      SBitrateInfo info{};
      info.iLayer = SPATIAL_LAYER_ALL;
      info.iBitrate = to_int(bitrate);
      // Each target is recorded only when OpenH264 accepts it, independently of the other. A
      // refused one still differs from the stored value and is sent again on the next call.
      if (encoder.encoder_->SetOption(ENCODER_OPTION_BITRATE, &info) == 0) {
        encoder.bitrate_ = bitrate;
      }
    }
    if (fps_changed) {
      float value = fps;
      if (encoder.encoder_->SetOption(ENCODER_OPTION_FRAME_RATE, &value) == 0) {
        encoder.frame_rate_ = fps;
      }
    }
    return;
  }
  if (bitrate != encoder.bitrate_ || fps_changed) {
    auto replacement = create_video_encoder(encoder.input_width_, encoder.input_height_, bitrate,
                                            frame_rate, encoder.environment_);
    if (replacement) encoder = std::move(*replacement);
  }
}

void force_keyframe(VideoEncoder& encoder) {
  (void)encoder.encoder_->ForceIntraFrame(true);
}

Status VideoEncoder::initialize() {
  SEncParamExt params;
  std::memset(&params, 0, sizeof params);
  if (int rc = encoder_->GetDefaultParams(&params); rc != 0) return encode_error(rc);
  // Only the fields set here override OpenH264's defaults; others, such as the layer counts, keep
  // what GetDefaultParams wrote.
  params.iUsageType = config_.usage;
  params.iPicWidth = to_int(output_.width);
  params.iPicHeight = to_int(output_.height);
  params.iRCMode = config_.rate_control;
  params.bEnableFrameSkip = config_.frame_skip;
  params.iTargetBitrate = to_int(config_.target_bitrate);
  params.bEnableDenoise = config_.denoise;
  params.fMaxFrameRate = config_.max_frame_rate;
  params.eSpsPpsIdStrategy = config_.parameter_sets;
  params.iMultipleThreadIdc = config_.thread_count;
  if (int rc = encoder_->InitializeExt(&params); rc != 0) return encode_error(rc);
  int trace_level = config_.trace_level;
  if (int rc = encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace_level); rc != 0) {
    return encode_error(rc);
  }
  int format = config_.colour_format;
  if (int rc = encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) {
    return encode_error(rc);
  }
  // Reached only when every step has succeeded. An earlier return leaves initialized_ as it was,
  // so the next encode_frame repeats the whole sequence.
  initialized_ = output_;
  return {};
}

// Fixed slices with as many encoder threads, once the first picture is out.
// OpenH264 may restart its stream with a fresh IDR here; that is harmless.
void VideoEncoder::tune() {
  // Set before anything can return, so tuning is tried once and not on every frame, even with one
  // processor or a failing option call. It also switches update_encoder_targets to in-place
  // changes.
  tuned_ = true;
  const unsigned n = processors();
  if (n < 2) return;
  SEncParamExt params;
  std::memset(&params, 0, sizeof params);
  // The running parameters are read first, so that writing them back changes only the slice and
  // thread fields.
  if (encoder_->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params) != 0) return;
  // Eight processors give 4 slices and 4 threads, three give 3 of each.
  const unsigned count = std::min(n, 4u);
  params.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
  params.sSpatialLayers[0].sSliceArgument.uiSliceNum = count;
  params.iMultipleThreadIdc = static_cast<unsigned short>(count);
  (void)encoder_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &params);
}

Result<std::vector<std::uint8_t>> encode_frame(VideoEncoder& encoder, const CapturedFrame& frame) {
  // The sampling tables and I420 buffer fit one input size, so the swap must come before the
  // conversion. An empty frame also lands here and is refused by create_video_encoder.
  if (frame.width != encoder.input_width_ || frame.height != encoder.input_height_) {
    auto replacement =
        create_video_encoder(frame.width, frame.height, encoder.bitrate_,
                             truncate_frame_rate(encoder.frame_rate_), encoder.environment_);
    if (!replacement) return std::unexpected(replacement.error());
    encoder = std::move(*replacement);
  }

  ConvertOptions convert_options;
  convert_options.processors = encoder.processors();
  const OutputSize out = encoder.output_;
  if (Status s =
          convert_frame(frame.pixels(), frame.width, frame.height, frame.stride, encoder.tables_,
                        encoder.i420_, out.width, out.height, convert_options);
      !s) {
    return std::unexpected(s.error());
  }

  const auto timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                             encoder.environment_->now() - encoder.start_)
                             .count();

  // An empty optional differs from every size, so this holds on the first call and again after a
  // failed initialisation.
  if (encoder.initialized_ != out) {
    if (Status s = encoder.initialize(); !s) return std::unexpected(s.error());
  }

  SSourcePicture picture;
  std::memset(&picture, 0, sizeof picture);
  picture.iColorFormat = videoFormatI420;
  picture.iStride[0] = to_int(out.width);
  picture.iStride[1] = to_int(out.width / 2);
  picture.iStride[2] = to_int(out.width / 2);
  picture.iStride[3] = 0;
  std::uint8_t* y = encoder.i420_.data();
  picture.pData[0] = y;
  // The three planes share one buffer. For 64x32, Y takes 2048 bytes, U starts at 2048 and V at
  // 2048 + 512 = 2560.
  picture.pData[1] = y + std::size_t{out.width} * out.height;
  picture.pData[2] = picture.pData[1] + std::size_t{out.width / 2} * (out.height / 2);
  picture.pData[3] = nullptr;
  picture.iPicWidth = to_int(out.width);
  picture.iPicHeight = to_int(out.height);
  picture.uiTimeStamp = timestamp;

  SFrameBSInfo& info = *encoder.bitstream_;
  if (int rc = encoder.encoder_->EncodeFrame(&picture, &info); rc != 0) return encode_error(rc);

  // A layer's units lie back to back in its buffer: one copy per layer into a
  // byte string allocated once at its final size.
  const int layers = std::clamp(info.iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
  // The sums from the first pass give both the reservation and the copy lengths. A skipped frame
  // has no layers, so total stays 0 and the result is empty.
  std::size_t layer_bytes[MAX_LAYER_NUM_OF_FRAME] = {};
  std::size_t total = 0;
  for (int l = 0; l < layers; ++l) {
    const SLayerBSInfo& layer = info.sLayerInfo[l];
    for (int n = 0; n < layer.iNalCount; ++n) {
      layer_bytes[l] += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
    }
    total += layer_bytes[l];
  }
  std::vector<std::uint8_t> access_unit;
  access_unit.reserve(total);
  for (int l = 0; l < layers; ++l) {
    const std::uint8_t* bytes = info.sLayerInfo[l].pBsBuf;
    access_unit.insert(access_unit.end(), bytes, bytes + layer_bytes[l]);
  }

  // Tuning comes last, after the bytes have been copied out of the encoder's own buffers. An empty
  // picture counts as the first one too, but a failed call returns before this.
  if (!encoder.tuned_) encoder.tune();
  return access_unit;
}

}  // namespace kav::stream
