#include "stream/capture_loop.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/monitors.h"
#include "core/log.h"
#include "core/repeat_limiter.h"
#include "stream/control_channel.h"

namespace kav::stream {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view log_target = "kav_voda_agent::webrtc_peer";

// Rounded half away from zero and saturated: a float beyond the range of u32 must not
// reach the conversion.
std::uint32_t rounded_u32(float value) {
  // Written as a negated comparison so that NaN also gives 0.
  if (!(value > 0.0F)) return 0;
  // As a float this literal is 4294967296; the next float below it, 4294967040, still fits.
  if (value >= 4294967295.0F) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::lround(value));
}

}  // namespace

CaptureLoopArgs capture_loop_args(const StreamControls& controls,
                                  std::shared_ptr<rtc::LocalVideoTrack> video_track,
                                  std::chrono::steady_clock::time_point session_start) {
  return {
      .monitors = controls.monitors,
      .stop = controls.stop,
      .selected_monitor = controls.selected_monitor,
      .keyframe_requested = controls.keyframe_requested,
      .secure_desktop = controls.secure_desktop,
      .target_fps = controls.target_fps,
      .capture_width = controls.capture_width,
      .capture_height = controls.capture_height,
      .target_bitrate_bps = controls.target_bitrate_bps,
      .video_track = std::move(video_track),
      .sent_fps = controls.sent_fps,
      .sent_kbps = controls.sent_kbps,
      .session_start = session_start,
  };
}

void run_capture_loop(CaptureLoopArgs args) {
  CaptureLoopPlatform& p = args.platform;
  const CaptureLoopTiming& t = args.timing;
  auto logger = log::get(log_target);

  std::vector<platform::MonitorInfo> listed =
      p.list_monitors ? p.list_monitors() : app::list_monitors_or_default();
  std::unique_ptr<platform::DesktopDuplicator> duplicator =
      p.make_duplicator(std::move(listed), t.acquire_timeout);
  if (auto opened = duplicator->open_output_duplication(0); !opened) {
    logger->error("Screen capturer initialization failed: {}", opened.error().text());
    return;
  }

  // A frame and a flag rather than an optional: g++ 12 at -O3 takes the optional's vector
  // for uninitialised.
  platform::CapturedFrame last_frame;
  bool has_last_frame = false;

  // Every successful open publishes the list it was opened against, the re-opens inside a
  // capture too (a layout change, lost access): pointer mapping and select_monitor go by
  // it. The display captured and the size of that list come with it. When the display
  // captured is another one, its last frame goes: a keyframe must never show a display that
  // is no longer streamed. A selection past the new list (its display went away) falls back
  // to the display the open took, which becomes the selection: the technician's pointer
  // then lands on the picture shown, and the stream stays there when the display returns.
  std::uint64_t opens_published = 0;
  std::uint64_t current_display = 0;
  std::size_t display_count = 0;
  std::optional<platform::MonitorInfo> captured_display;
  const auto publish_open = [&] {
    if (duplicator->open_count() == opens_published) return;
    opens_published = duplicator->open_count();
    current_display = duplicator->current_index();
    display_count = duplicator->displays().size();
    args.monitors->replace(duplicator->displays());
    const platform::MonitorInfo& now_captured = duplicator->displays()[current_display];
    if (captured_display &&
        (captured_display->id != now_captured.id || captured_display->width != now_captured.width ||
         captured_display->height != now_captured.height)) {
      last_frame = {};
      has_last_frame = false;
    }
    captured_display = now_captured;
    std::uint64_t selected = args.selected_monitor->load();
    // Exchanged, not stored: a select_monitor that came meanwhile stays.
    if (selected >= display_count) {
      args.selected_monitor->compare_exchange_strong(selected, current_display);
    }
  };
  publish_open();

  const Clock::time_point loop_start = p.now();
  std::optional<VideoEncoder> encoder;
  Clock::time_point last_forced = loop_start - t.periodic_keyframe;
  bool keyframe_pending = false;
  bool last_secure = false;
  std::uint32_t frames = 0;
  std::uint64_t bytes = 0;
  std::uint32_t skipped = 0;
  Clock::time_point window_start = loop_start;
  Clock::time_point last_stats_log = loop_start;
  std::optional<Clock::time_point> previous_sample;
  bool first_sample_written = false;
  // One line for an error that lasts, then one every few seconds with the count left out.
  RepeatLimiter capture_errors(t.error_log_period);

  if (args.stop->load()) return;

  for (;;) {
    // Display switch: a failed open leaves the stream where it was and is retried. A
    // selection past the list means the last display, as an open of it gives.
    const std::uint64_t selected = args.selected_monitor->load();
    const std::uint64_t wanted = std::min<std::uint64_t>(selected, display_count - 1);
    if (wanted != current_display && duplicator->open_output_duplication(selected)) {
      publish_open();
      last_frame = {};
      has_last_frame = false;
      args.keyframe_requested->store(true);
    }

    // The technician learns when the local user must answer a secure-desktop prompt.
    const bool secure = p.secure_desktop->is_secure_desktop_active();
    if (secure != last_secure) {
      last_secure = secure;
      args.secure_desktop->store(secure);
      if (args.control_sender)
        (void)args.control_sender->send(serialize_control_message(uac_notice(secure)));
    }

    const std::uint32_t fps = std::clamp<std::uint32_t>(args.target_fps->load(), 5, 60);
    const milliseconds interval(1000 / fps);

    const Clock::time_point cycle_start = p.now();
    const Clock::duration since_forced = cycle_start - last_forced;
    const bool periodic = since_forced >= t.periodic_keyframe;

    // The keyframe gate: a request too soon after a forced keyframe is held back and
    // raised again once the gate has passed.
    bool check_pending = keyframe_pending;
    if (args.keyframe_requested->load() && since_forced < t.keyframe_gate) {
      args.keyframe_requested->store(false);
      check_pending = true;
    }
    if (check_pending) {
      if (since_forced >= t.keyframe_gate) {
        args.keyframe_requested->store(true);
        keyframe_pending = false;
      } else {
        keyframe_pending = true;
      }
    }

    const platform::CapturedFrame* frame = nullptr;
    auto captured = duplicator->capture_desktop_frame();
    publish_open();
    if (!captured) {
      const std::string error = captured.error().text();
      if (const auto said = capture_errors.check(error, p.now()); said.write) {
        logger->warn("Capture loop error: {}{}", error, said.suffix());
      }
      p.sleep(t.error_pause);
    } else if (std::holds_alternative<platform::AccessLost>(*captured)) {
      args.keyframe_requested->store(true);
      p.sleep(t.access_lost_pause);
    } else if (std::holds_alternative<platform::NoNewFrame>(*captured)) {
      // An idle desktop still carries a due keyframe: the last picture again.
      if (has_last_frame && (args.keyframe_requested->load() || periodic)) frame = &last_frame;
    } else {
      last_frame = std::get<platform::CapturedFrame>(std::move(*captured));
      has_last_frame = true;
      frame = &last_frame;
    }

    if (frame != nullptr) {
      args.capture_width->store(frame->width);
      args.capture_height->store(frame->height);
      const std::uint32_t bitrate = args.target_bitrate_bps->load();
      if (!encoder) {
        auto made = create_video_encoder(frame->width, frame->height, bitrate, fps, p.encoder);
        if (!made) {
          logger->error("Encoder init failed: {}", made.error().text());
          return;
        }
        encoder.emplace(std::move(*made));
        logger->info("Video encoder: capture {}x{} -> encode {}x{} @ {} kbps, {} fps", frame->width,
                     frame->height, encoder->output_size().width, encoder->output_size().height,
                     bitrate / 1000, fps);
      }
      update_encoder_targets(*encoder, bitrate, fps);
      // Exchanged, not read and cleared: a request raised in between must not be lost.
      if (args.keyframe_requested->exchange(false) || periodic) {
        force_keyframe(*encoder);
        last_forced = p.now();
      }
      auto encoded = encode_frame(*encoder, *frame);
      if (!encoded) {
        logger->warn("Encode frame error: {}", encoded.error().text());
      } else if (encoded->empty()) {
        ++skipped;  // rate control dropped the frame
      } else {
        ++frames;
        bytes += encoded->size();
        const Clock::time_point now = p.now();
        const Clock::duration duration =
            previous_sample ? std::clamp<Clock::duration>(now - *previous_sample, milliseconds(1),
                                                          std::chrono::seconds(5))
                            : Clock::duration(interval);
        previous_sample = now;
        (void)args.video_track->write_sample(*encoded, duration);
        if (!first_sample_written) {
          first_sample_written = true;
          logger->info("First video frame encoded after {} ms",
                       std::chrono::duration_cast<milliseconds>(now - args.session_start).count());
        }
      }
    }

    const Clock::time_point now = p.now();
    const float elapsed = std::chrono::duration<float>(now - window_start).count();
    if (elapsed >= std::chrono::duration<float>(t.stats_window).count()) {
      const std::uint32_t sent_fps = rounded_u32(static_cast<float>(frames) / elapsed);
      const std::uint32_t sent_kbps =
          rounded_u32(static_cast<float>(bytes) * 8.0F / 1000.0F / elapsed);
      args.sent_fps->store(sent_fps);
      args.sent_kbps->store(sent_kbps);
      if (now - last_stats_log >= t.stats_log_period) {
        last_stats_log = now;
        logger->info(
            "Video stats: {} fps sent, {} skipped by rate control, {} kbps (target {} "
            "kbps @ {} fps)",
            sent_fps, skipped, sent_kbps, args.target_bitrate_bps->load() / 1000, fps);
      }
      frames = 0;
      bytes = 0;
      skipped = 0;
      window_start = now;
    }

    const Clock::duration spent = p.now() - cycle_start;
    if (spent < interval) p.sleep(interval - spent);

    if (args.stop->load()) break;
  }

  encoder.reset();
  duplicator.reset();
  last_frame = {};
}

}  // namespace kav::stream
