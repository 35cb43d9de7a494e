#pragma once

// Test helpers over OpenH264: a short moving test picture encoded to Annex-B access
// units, and a decoder that counts the pictures it gets out of access units.

#include <cstdint>
#include <memory>
#include <vector>

namespace kav::rtc::testing {

// `frames` access units of a `width` x `height` moving pattern, an IDR every
// `idr_interval` frames (the first always).
std::vector<std::vector<std::uint8_t>> encode_test_pattern(int width, int height, int frames,
                                                           int idr_interval);

// The sequence and picture parameter sets of an access unit, with their start codes.
std::vector<std::uint8_t> parameter_sets(const std::vector<std::uint8_t>& access_unit);

class H264Decoder {
 public:
  H264Decoder();
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Decodes one access unit; answers whether a picture came out.
  bool decode(const std::vector<std::uint8_t>& access_unit);
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int width_ = 0;
  int height_ = 0;
};

}  // namespace kav::rtc::testing
