#pragma once

// H.264 encoder front end over OpenH264: one encoder per capture size, with the
// agent's fixed parameters, live rate changes, forced keyframes and one access
// unit per captured frame.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <wels/codec_api.h>

#include "core/error.h"
#include "stream/captured_frame.h"
#include "stream/frame_convert.h"

namespace kav::stream {

// Where an encoder comes from and what it asks of the machine. The defaults are
// OpenH264 itself, the OS's processor count and the monotonic clock; tests put a
// recording encoder and a fixed processor count in.
struct EncoderEnvironment {
  std::function<int(ISVCEncoder**)> create = WelsCreateSVCEncoder;
  std::function<void(ISVCEncoder*)> destroy = WelsDestroySVCEncoder;
  std::function<unsigned()> processors;  // empty: logical_processor_count
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

std::shared_ptr<const EncoderEnvironment> default_encoder_environment();

// Fixed at creation.
struct EncoderConfig {
  std::uint32_t target_bitrate = 0;  // bits per second
  int trace_level = 0;               // OpenH264 logs nothing
  EVideoFormatType colour_format = videoFormatI420;
  float max_frame_rate = 0;
  unsigned short thread_count = 0;  // OpenH264 chooses
  RC_MODES rate_control = RC_QUALITY_MODE;
  EParameterSetStrategy parameter_sets = CONSTANT_ID;
  EUsageType usage = CAMERA_VIDEO_REAL_TIME;
  bool frame_skip = true;
  bool denoise = false;
};

class VideoEncoder;

// The frame rate an encoder runs at: 5 to 60.
std::uint32_t clamp_frame_rate(std::uint32_t frame_rate);

// Makes the OpenH264 encoder but initialises nothing yet (the first encode_frame
// does). Refuses an empty capture size.
Result<VideoEncoder> create_video_encoder(
    std::uint32_t width, std::uint32_t height, std::uint32_t bitrate, std::uint32_t frame_rate,
    std::shared_ptr<const EncoderEnvironment> environment = default_encoder_environment());

// Applies new targets: in place once the encoder has produced a picture, by
// replacing the encoder before that (a failed replacement keeps the old one).
void update_encoder_targets(VideoEncoder& encoder, std::uint32_t bitrate, std::uint32_t frame_rate);

// Asks for an IDR picture at the next encode.
void force_keyframe(VideoEncoder& encoder);

// One H.264 access unit (empty when rate control skipped the frame). A frame of
// another size replaces the encoder first, keeping the current rates.
Result<std::vector<std::uint8_t>> encode_frame(VideoEncoder& encoder, const CapturedFrame& frame);

// Binds one OpenH264 encoder to one capture size. Used by one thread only.
// Move-only; destruction calls Uninitialize, then WelsDestroySVCEncoder, then
// frees the tables and the buffer.
class VideoEncoder {
 public:
  VideoEncoder(VideoEncoder&&) noexcept = default;
  // The replaced encoder goes in destruction order too: OpenH264 first.
  VideoEncoder& operator=(VideoEncoder&& other) noexcept;
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;
  ~VideoEncoder() = default;

  std::uint32_t input_width() const { return input_width_; }
  std::uint32_t input_height() const { return input_height_; }
  OutputSize output_size() const { return output_; }
  std::uint32_t current_bitrate() const { return bitrate_; }
  float current_frame_rate() const { return frame_rate_; }
  bool tuned() const { return tuned_; }
  std::optional<OutputSize> initialized_size() const { return initialized_; }
  const EncoderConfig& config() const { return config_; }

 private:
  struct Release {
    std::shared_ptr<const EncoderEnvironment> environment;
    void operator()(ISVCEncoder* encoder) const;
  };

  VideoEncoder() = default;

  friend Result<VideoEncoder> create_video_encoder(std::uint32_t, std::uint32_t, std::uint32_t,
                                                   std::uint32_t,
                                                   std::shared_ptr<const EncoderEnvironment>);
  friend void update_encoder_targets(VideoEncoder&, std::uint32_t, std::uint32_t);
  friend void force_keyframe(VideoEncoder&);
  friend Result<std::vector<std::uint8_t>> encode_frame(VideoEncoder&, const CapturedFrame&);

  Status initialize();
  void tune();
  unsigned processors() const;

  // Declared before the encoder so that they are freed after it. (Keep the move
  // assignment in step with this list.)
  SamplingTables tables_;
  std::vector<std::uint8_t> i420_;
  std::unique_ptr<SFrameBSInfo> bitstream_;
  EncoderConfig config_;
  std::shared_ptr<const EncoderEnvironment> environment_;
  std::unique_ptr<ISVCEncoder, Release> encoder_;
  std::optional<OutputSize> initialized_;
  std::chrono::steady_clock::time_point start_;
  std::uint32_t input_width_ = 0;
  std::uint32_t input_height_ = 0;
  OutputSize output_;
  std::uint32_t bitrate_ = 0;
  float frame_rate_ = 0;
  bool tuned_ = false;
};

}  // namespace kav::stream
