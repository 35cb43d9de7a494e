#include "viewer/viewer_decoder.h"

#include <variant>

#include <fmt/format.h>
#include <wels/codec_api.h>

#include "core/log.h"
#include "viewer/viewer_peer.h"

namespace kav::viewer {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  return log::get(viewer_log_target);
}

// The code appears in decimal and in hex because a decoding state is a set of bit flags: 18 reads
// as 0x12, which shows the two bits 0x10 and 0x02.
std::string diagnostic(long code, std::string_view what) {
  return fmt::format("{} (OpenH264 code {}, decoding state {:#x})", what, code,
                     static_cast<unsigned long>(code));
}

// Builds views into the decoder's own memory and copies no pixels. A missing plane or an
// impossible layout counts as "no picture", not as an error, so the caller requests no keyframe
// for it.
Result<std::optional<ViewerDecoder::Picture>> picture_of(unsigned char* const planes[3],
                                                         const SBufferInfo& info) {
  if (!planes[0] || !planes[1] || !planes[2]) return std::nullopt;
  const SSysMEMBuffer& buffer = info.UsrData.sSystemBuffer;
  // Each row must fit in its stride: a width of 5 needs a luma stride of at least 5 and a chroma
  // stride of at least 3. Excluding zero and negative sizes here also keeps the unsigned casts
  // below from wrapping.
  if (buffer.iWidth <= 0 || buffer.iHeight <= 0 || buffer.iStride[0] < buffer.iWidth ||
      buffer.iStride[1] < (buffer.iWidth + 1) / 2) {
    return std::nullopt;
  }
  const auto width = static_cast<std::uint32_t>(buffer.iWidth);
  const auto height = static_cast<std::uint32_t>(buffer.iHeight);
  const auto luma_stride = static_cast<std::size_t>(buffer.iStride[0]);
  const auto chroma_stride = static_cast<std::size_t>(buffer.iStride[1]);
  // OpenH264 pads its planes to whole macroblocks, so ceil(h/2) chroma rows lie within
  // its buffers also for an odd height.
  const std::size_t chroma_rows = (std::size_t{height} + 1) / 2;
  ViewerDecoder::Picture picture;
  picture.width = width;
  picture.height = height;
  // A span covers whole strides, padding included: height 3 with strides 8 and 4 gives 24 luma
  // bytes and 4 * 2 = 8 bytes per chroma plane. U and V share the one chroma stride.
  picture.y = {planes[0], luma_stride, luma_stride * height};
  picture.u = {planes[1], chroma_stride, chroma_stride * chroma_rows};
  picture.v = {planes[2], chroma_stride, chroma_stride * chroma_rows};
  return picture;
}

}  // namespace

Result<std::unique_ptr<ViewerDecoder>> ViewerDecoder::create() {
  ISVCDecoder* raw = nullptr;
  if (const long code = WelsCreateDecoder(&raw); code != 0 || raw == nullptr) {
    return fail(diagnostic(code, "the decoder could not be created"));
  }
  // Ownership passes to the wrapper at once, so the returns further down release the decoder
  // through its destructor.
  auto decoder = std::make_unique<ViewerDecoder>(raw);
  SDecodingParam param{};
  if (const long code = raw->Initialize(&param); code != 0) {
    // Not initialised: only destroy it.
    decoder->decoder_ = nullptr;
    // With the wrapper's pointer cleared, its destructor returns early and does not destroy the
    // decoder a second time.
    WelsDestroyDecoder(raw);
    return fail(diagnostic(code, "Initialize failed"));
  }
  int trace = 0;
  int threads = 0;
  int concealment = ERROR_CON_DISABLE;
  const std::pair<DECODER_OPTION, int*> options[] = {{DECODER_OPTION_TRACE_LEVEL, &trace},
                                                     {DECODER_OPTION_NUM_OF_THREADS, &threads},
                                                     {DECODER_OPTION_ERROR_CON_IDC, &concealment}};
  // A refused option makes the whole creation fail. The decoder is initialised by now, so the
  // wrapper's destructor uninitialises it as well as destroying it.
  for (const auto& [option, value] : options) {
    if (const long code = raw->SetOption(option, value); code != 0) {
      return fail(diagnostic(code, fmt::format("SetOption {} failed", static_cast<int>(option))));
    }
  }
  return decoder;
}

// A null pointer marks a decoder whose initialisation failed and which create() has already
// destroyed. Otherwise Uninitialize must come first, while the object still exists.
ViewerDecoder::~ViewerDecoder() {
  if (!decoder_) return;
  decoder_->Uninitialize();
  WelsDestroyDecoder(decoder_);
}

// Yields at most one picture per call: the one the decoder hands out directly or, failing that,
// one flushed from its buffer.
Result<std::optional<ViewerDecoder::Picture>> ViewerDecoder::decode(
    std::span<const std::uint8_t> access_unit) {
  unsigned char* planes[3] = {};
  SBufferInfo info{};
  const DECODING_STATE state = decoder_->DecodeFrameNoDelay(
      access_unit.data(), static_cast<int>(access_unit.size()), planes, &info);
  // Any state but error-free is a failure, even if the decoder filled in a picture as well.
  if (state != dsErrorFree) return fail(diagnostic(state, "DecodeFrameNoDelay failed"));
  // A buffer status of 1 means that the planes hold a finished picture.
  if (info.iBufferStatus == 1) return picture_of(planes, info);

  int remaining = 0;
  if (const long code =
          decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
      code != 0) {
    return fail(diagnostic(code, "GetOption of the remaining frames failed"));
  }
  // Nothing is held back, so the unit simply produced no picture, which is a normal outcome.
  if (remaining <= 0) return std::nullopt;
  unsigned char* flushed[3] = {};
  SBufferInfo flush_info{};
  if (const DECODING_STATE flush = decoder_->FlushFrame(flushed, &flush_info);
      flush != dsErrorFree) {
    return fail(diagnostic(flush, "FlushFrame failed"));
  }
  // The decoder has just reported a waiting frame, so a flush without a picture is an error and
  // not "no picture yet".
  if (flush_info.iBufferStatus != 1) {
    return fail("Buffer status invalid, we have outstanding frames but failed to flush them.");
  }
  return picture_of(flushed, flush_info);
}

// ---- the decode thread -----------------------------------------------------------

namespace {

// The end of a thread: a warning for a failure, nothing when it was stopped.
struct Ended {
  std::optional<std::string> failure;
};

// The decoder's text follows the bytes the host sent, so one host could vary it to get
// past a limit per text: every decode error of the viewer, on any of its tracks, counts as
// a repeat of the one before.
void log_decode_error(DecodeErrorLimiter& errors, const Error& error) {
  RepeatLimiter::Decision decision;
  {
    std::lock_guard lock(errors.mutex);
    decision = errors.limiter.check("decode error");
  }
  if (!decision.write) return;
  logger()->warn("Viewer decode error: {}{}", error.long_form(), decision.suffix());
}

struct DecodeState {
  std::uint32_t pictures = 0;
};

void handle_access_unit(ViewerPeer& viewer, ViewerDecoder& decoder, const rtc::AccessUnit& unit,
                        DecodeState& state) {
  if (unit.discontinuity) request_viewer_keyframe(viewer);
  auto decoded = decoder.decode(unit.data);
  if (!decoded) {
    log_decode_error(*viewer.decode_errors, decoded.error());
    request_viewer_keyframe(viewer);
    return;
  }
  if (!decoded->has_value()) return;
  const ViewerDecoder::Picture& picture = **decoded;
  const std::uint32_t sequence = ++state.pictures;
  auto frame = std::make_shared<const ViewerFrame>(
      pack_viewer_frame(picture.width, picture.height, sequence, picture.y, picture.u, picture.v));
  viewer.receive_stats->width.store(picture.width);
  viewer.receive_stats->height.store(picture.height);
  viewer.receive_stats->frames_decoded.fetch_add(1);
  viewer.frame_slot->store(sequence, std::move(frame));
}

Ended decode_loop(ViewerPeer& viewer, TrackFeed& feed, ViewerDecoder& decoder) {
  request_viewer_keyframe(viewer);
  if (viewer.stopped->load()) return {};
  TrackCounts counts;
  DecodeState state;
  for (;;) {
    std::optional<TrackItem> item = feed.pop(viewer.settings.read_timeout);
    if (!item) {
      if (viewer.stopped->load()) return {};
      continue;
    }
    if (const auto* ended = std::get_if<TrackEnded>(&*item)) {
      return {fmt::format("RTP read ended: {}", ended->reason)};
    }
    if (const auto* packet = std::get_if<rtc::RtpPacketInfo>(&*item)) {
      count_packet(*viewer.receive_stats, counts, packet->sequence_number, packet->payload_size);
    } else {
      handle_access_unit(viewer, decoder, std::get<rtc::AccessUnit>(*item), state);
    }
    if (viewer.stopped->load()) return {};
  }
}

}  // namespace

void run_viewer_decoder(std::shared_ptr<ViewerPeer> viewer, std::shared_ptr<rtc::RemoteTrack> track,
                        std::shared_ptr<TrackFeed> feed) {
  // Held, like the viewer, until the thread ends.
  const std::shared_ptr<rtc::RemoteTrack> held = std::move(track);
  Ended end;
  // The decoder lives as long as this if/else, so it is already destroyed when the warning below
  // is logged.
  if (auto decoder = ViewerDecoder::create(); !decoder) {
    end.failure = fmt::format("OpenH264 decoder init failed: {}", decoder.error().long_form());
  } else {
    end = decode_loop(*viewer, *feed, **decoder);
  }
  if (end.failure) logger()->warn("Viewer video decoder stopped: {}", *end.failure);
}

bool start_viewer_decoder(std::shared_ptr<ViewerPeer> viewer,
                          std::shared_ptr<rtc::RemoteTrack> track,
                          std::shared_ptr<TrackFeed> feed) {
  const std::shared_ptr<DecodeThreads> threads = viewer->decode_threads;
  std::weak_ptr<TrackFeed> woken = feed;
  return threads->start(
      std::string(decode_thread_name),
      [viewer = std::move(viewer), track = std::move(track), feed = std::move(feed)]() mutable {
        run_viewer_decoder(std::move(viewer), std::move(track), std::move(feed));
      },
      [woken] {
        if (auto alive = woken.lock()) alive->wake();
      });
}

}  // namespace kav::viewer
