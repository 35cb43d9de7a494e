/*
 * Makes H.264 test streams from a moving gradient with OpenH264's encoder, and wraps its decoder
 * to tell whether an access unit yields a picture and of what size. Each encoded frame becomes one
 * byte vector that can be passed to decode as it is. The decoder keeps its reference pictures
 * between calls, so the units of a stream have to go in the order they were encoded. Setup and
 * encoding failures throw, while a unit that gives no picture is reported by the return value.
 */
#include "rtc/h264_testing.h"

#include <cstring>
#include <stdexcept>

#include <wels/codec_api.h>

namespace kav::rtc::testing {

// Gives one unit per coded frame, so fewer than `frames` if the encoder skips some. `idr_interval`
// must not be zero, as the frame number is divided by it.
std::vector<std::vector<std::uint8_t>> encode_test_pattern(int width, int height, int frames,
                                                           int idr_interval) {
  ISVCEncoder* encoder = nullptr;
  if (WelsCreateSVCEncoder(&encoder) != 0 || !encoder) throw std::runtime_error("no encoder");
  SEncParamExt param{};
  encoder->GetDefaultParams(&param);
  param.iUsageType = SCREEN_CONTENT_REAL_TIME;
  param.iPicWidth = width;
  param.iPicHeight = height;
  param.iTargetBitrate = 500000;
  param.iRCMode = RC_BITRATE_MODE;
  param.fMaxFrameRate = 30.0f;
  param.iSpatialLayerNum = 1;
  param.uiIntraPeriod = static_cast<unsigned>(idr_interval);
  param.bEnableFrameSkip = false;
  param.iMultipleThreadIdc = 1;
  param.sSpatialLayers[0].iVideoWidth = width;
  param.sSpatialLayers[0].iVideoHeight = height;
  param.sSpatialLayers[0].fFrameRate = 30.0f;
  param.sSpatialLayers[0].iSpatialBitrate = 500000;
  param.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
  if (encoder->InitializeExt(&param) != 0) throw std::runtime_error("encoder init failed");
  int format = videoFormatI420;
  encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);

  // Rounded up, so an odd size still has chroma for its last column and row: a width of 5 gives 3.
  const int chroma_w = (width + 1) / 2;
  const int chroma_h = (height + 1) / 2;
  std::vector<std::uint8_t> y(static_cast<std::size_t>(width * height));
  std::vector<std::uint8_t> u(static_cast<std::size_t>(chroma_w * chroma_h), 128);
  std::vector<std::uint8_t> v(static_cast<std::size_t>(chroma_w * chroma_h), 128);
  std::vector<std::vector<std::uint8_t>> units;
  for (int frame = 0; frame < frames; ++frame) {
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) {
        // The gradient moves by 4 levels a frame and wraps at 256, so successive pictures differ
        // and the frames between keyframes have something to code.
        y[static_cast<std::size_t>(row * width + col)] =
            static_cast<std::uint8_t>((col + row + frame * 4) & 0xff);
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
    picture.uiTimeStamp = frame * 33;
    // Places the keyframes by frame number: with an interval of 10, frames 0, 10 and 20.
    if (frame % idr_interval == 0) encoder->ForceIntraFrame(true);
    SFrameBSInfo info{};
    if (encoder->EncodeFrame(&picture, &info) != cmResultSuccess) {
      throw std::runtime_error("encoding failed");
    }
    if (info.eFrameType == videoFrameTypeSkip) continue;
    std::vector<std::uint8_t> unit;
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
      const SLayerBSInfo& l = info.sLayerInfo[layer];
      int size = 0;
      // A layer's NAL units lie one after another in its buffer, start codes included, so the sum
      // of their lengths is the size to copy. The buffer is the encoder's, hence the copy before
      // the next frame is encoded.
      for (int nal = 0; nal < l.iNalCount; ++nal) size += l.pNalLengthInByte[nal];
      unit.insert(unit.end(), l.pBsBuf, l.pBsBuf + size);
    }
    units.push_back(std::move(unit));
  }
  encoder->Uninitialize();
  WelsDestroySVCEncoder(encoder);
  return units;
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
  impl_->decoder->Uninitialize();
  WelsDestroyDecoder(impl_->decoder);
}

// A unit without a picture, such as parameter sets alone, gives false even when it decodes without
// error. The width and height then stay those of the last picture.
bool H264Decoder::decode(const std::vector<std::uint8_t>& access_unit) {
  unsigned char* planes[3] = {};
  SBufferInfo info{};
  const auto result = impl_->decoder->DecodeFrameNoDelay(
      access_unit.data(), static_cast<int>(access_unit.size()), planes, &info);
  if (result != 0 || info.iBufferStatus != 1) return false;
  width_ = info.UsrData.sSystemBuffer.iWidth;
  height_ = info.UsrData.sSystemBuffer.iHeight;
  return true;
}

}  // namespace kav::rtc::testing
