/*
 * Makes H.264 streams for tests and reads them back through OpenH264. The encoder draws synthetic
 * pictures, encodes them one by one and returns one byte vector per picture, start codes included.
 * The parameter set filter scans such a vector for its start codes and keeps only two kinds of
 * unit. The decoder object holds its state between calls, so a stream's units must reach it in
 * order, beginning with one that carries the parameter sets.
 */
#include "rtc/testing/h264_testing.h"

#include <cstring>
#include <stdexcept>

#include <wels/codec_api.h>

namespace kav::rtc::testing {

std::vector<std::vector<std::uint8_t>> encode_test_pattern(int width, int height, int frames,
                                                           int idr_interval) {
  ISVCEncoder* encoder = nullptr;
  if (WelsCreateSVCEncoder(&encoder) != 0 || !encoder) throw std::runtime_error("no encoder");
  SEncParamExt param{};
  encoder->GetDefaultParams(&param);
  param.iUsageType = SCREEN_CONTENT_REAL_TIME;
  param.iPicWidth = width;
  param.iPicHeight = height;
  param.iTargetBitrate = 1500000;
  param.iRCMode = RC_BITRATE_MODE;
  param.fMaxFrameRate = 30.0f;
  param.iSpatialLayerNum = 1;
  param.uiIntraPeriod = static_cast<unsigned>(idr_interval);
  param.bEnableFrameSkip = false;
  param.iMultipleThreadIdc = 1;
  param.sSpatialLayers[0].iVideoWidth = width;
  param.sSpatialLayers[0].iVideoHeight = height;
  param.sSpatialLayers[0].fFrameRate = 30.0f;
  param.sSpatialLayers[0].iSpatialBitrate = 1500000;
  param.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  if (encoder->InitializeExt(&param) != 0) throw std::runtime_error("encoder init failed");
  int format = videoFormatI420;
  encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);

  // Rounded up, so an odd size still has a chroma sample for its last column and row: a width of 5
  // gives 3.
  const int chroma_w = (width + 1) / 2;
  const int chroma_h = (height + 1) / 2;
  std::vector<std::uint8_t> y(static_cast<std::size_t>(width * height));
  // 128 is neutral chroma. Both planes stay untouched, so the picture is grey and only luma
  // changes between frames.
  std::vector<std::uint8_t> u(static_cast<std::size_t>(chroma_w * chroma_h), 128);
  std::vector<std::uint8_t> v(static_cast<std::size_t>(chroma_w * chroma_h), 128);
  std::vector<std::vector<std::uint8_t>> units;
  for (int frame = 0; frame < frames; ++frame) {
    // A moving gradient with a band of noise, so the encoder has work like a busy desktop.
    std::uint32_t noise = 0x9e3779b9u * static_cast<std::uint32_t>(frame + 1);
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) {
        // Adding 4 per frame moves the gradient four pixels to the left each time. The mask wraps
        // it: column 250, row 10, frame 1 gives 264, stored as 8.
        std::uint8_t value = static_cast<std::uint8_t>((col + row + frame * 4) & 0xff);
        // Rows 0, 1, 120, 121, 240 and so on get noise. The seed depends only on the frame number,
        // so every run draws the same pictures while the noise differs from frame to frame.
        if (row % 120 < 2) {
          noise = noise * 1664525u + 1013904223u;
          value = static_cast<std::uint8_t>(noise >> 24);
        }
        y[static_cast<std::size_t>(row * width + col)] = value;
      }
    }
    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = width;
    picture.iPicHeight = height;
    picture.iStride[0] = width;
    picture.iStride[1] = chroma_w;
    picture.iStride[2] = chroma_w;
    picture.pData[0] = y.data();
    picture.pData[1] = u.data();
    picture.pData[2] = v.data();
    // In milliseconds, close to the 30 frames a second set above: frame 30 is stamped 990.
    picture.uiTimeStamp = frame * 33;
    // idr_interval is a divisor here, so it must not be zero. With 30, frames 0, 30 and 60 are
    // forced.
    if (frame % idr_interval == 0) encoder->ForceIntraFrame(true);
    SFrameBSInfo info{};
    if (encoder->EncodeFrame(&picture, &info) != cmResultSuccess) {
      throw std::runtime_error("encoding failed");
    }
    // Frame skipping is turned off above; if a skip is reported all the same, no unit is added and
    // later units move up one index.
    if (info.eFrameType == videoFrameTypeSkip) continue;
    std::vector<std::uint8_t> unit;
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
      const SLayerBSInfo& l = info.sLayerInfo[layer];
      int size = 0;
      // The NAL units of a layer lie back to back in its buffer, so their lengths add up to the
      // bytes to copy: 20 and 8 give 28. The copy is needed because the buffer belongs to the
      // encoder, which reuses it.
      for (int nal = 0; nal < l.iNalCount; ++nal) size += l.pNalLengthInByte[nal];
      unit.insert(unit.end(), l.pBsBuf, l.pBsBuf + size);
    }
    units.push_back(std::move(unit));
  }
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
  return units;
}

std::vector<std::uint8_t> parameter_sets(const std::vector<std::uint8_t>& unit) {
  // NAL units start after 00 00 01; the type is the low five bits of the next byte.
  std::vector<std::size_t> starts;
  // Written as i + 3 <= size because size - 3 would wrap around for a unit shorter than three
  // bytes. A four-byte start code is found too, through its last three bytes.
  for (std::size_t i = 0; i + 3 <= unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) starts.push_back(i + 3);
  }
  std::vector<std::uint8_t> out;
  for (std::size_t n = 0; n < starts.size(); ++n) {
    const std::size_t begin = starts[n];
    // For 00 00 00 01 67 AA 00 00 00 01 68 BB the starts are 4 and 10. The first unit's end is 10
    // - 3 = 7, and the trim below lowers it to 6, just after AA.
    std::size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : unit.size();
    while (end > begin && unit[end - 1] == 0) --end;  // the next start code's leading zero
    if (begin >= end) continue;
    // 0x67 gives 7, a sequence parameter set, and 0x68 gives 8, a picture parameter set. 0x65
    // gives 5, an IDR slice, and is dropped.
    const int type = unit[begin] & 0x1f;
    if (type != 7 && type != 8) continue;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin() + static_cast<std::ptrdiff_t>(begin),
               unit.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

struct H264Decoder::Impl {
  ISVCDecoder* decoder = nullptr;
};

H264Decoder::H264Decoder() : impl_(std::make_unique<Impl>()) {
  if (WelsCreateDecoder(&impl_->decoder) != 0 || !impl_->decoder) {
    throw std::runtime_error("no decoder");
  }
  SDecodingParam param{};
  if (impl_->decoder->Initialize(&param) != 0) throw std::runtime_error("decoder init failed");
}

H264Decoder::~H264Decoder() {
  // The constructor throws unless it got a decoder, so the pointer is never null here.
  impl_->decoder->Uninitialize();
  WelsDestroyDecoder(impl_->decoder);
}

bool H264Decoder::decode(const std::vector<std::uint8_t>& access_unit) {
  unsigned char* planes[3] = {};
  SBufferInfo info{};
  const auto result = impl_->decoder->DecodeFrameNoDelay(
      access_unit.data(), static_cast<int>(access_unit.size()), planes, &info);
  // An error and a unit that yields no picture both answer false, and the size of the last decoded
  // picture is then kept. The planes stay in the decoder's memory and are not read.
  if (result != 0 || info.iBufferStatus != 1) return false;
  width_ = info.UsrData.sSystemBuffer.iWidth;
  height_ = info.UsrData.sSystemBuffer.iHeight;
  return true;
}

}  // namespace kav::rtc::testing
