#pragma once

// The capture-and-encode loop of a hosted session: captures the selected display,
// encodes each changed frame and writes the access units to the session's video track,
// paced to the target frame rate. It owns when keyframes are forced (on request, at most
// one per half second, and every 10 s), the switch to another display, the notice when
// the secure desktop comes and goes, and the measured rates.
//
// It meets the rest of the session only through the StreamControls cells, the kav-control
// channel's sealed sender and the video track; it takes no lock but the display list's,
// and that only to replace it. It runs as one blocking job until `stop` is seen.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "peer/sealed_sender.h"
#include "platform/capture/desktop_duplication.h"
#include "platform/capture/secure_desktop.h"
#include "rtc/peer_connection.h"
#include "stream/stream_controls.h"
#include "stream/video_encoder.h"

namespace kav::stream {

// The loop's times; the defaults are the product's.
struct CaptureLoopTiming {
  std::chrono::milliseconds acquire_timeout = std::chrono::milliseconds(33);
  std::chrono::milliseconds error_pause = std::chrono::milliseconds(150);
  // A capture error that lasts (a lock screen left up) is logged again at most this often.
  std::chrono::milliseconds error_log_period = std::chrono::seconds(5);
  std::chrono::milliseconds access_lost_pause = std::chrono::milliseconds(100);
  // A keyframe request within this time of a forced keyframe waits until it has passed.
  std::chrono::milliseconds keyframe_gate = std::chrono::milliseconds(500);
  std::chrono::milliseconds periodic_keyframe = std::chrono::seconds(10);
  std::chrono::milliseconds stats_window = std::chrono::seconds(1);
  std::chrono::milliseconds stats_log_period = std::chrono::seconds(10);
};

// What the loop takes from the machine; tests script them.
struct CaptureLoopPlatform {
  using Clock = std::chrono::steady_clock;
  platform::DuplicatorFactory make_duplicator = platform::make_desktop_duplicator;
  // Empty: the OS's displays, or the fallback display when they cannot be listed.
  std::function<std::vector<platform::MonitorInfo>()> list_monitors;
  const platform::SecureDesktop* secure_desktop = &platform::system_secure_desktop();
  std::shared_ptr<const EncoderEnvironment> encoder = default_encoder_environment();
  std::function<Clock::time_point()> now = Clock::now;
  std::function<void(Clock::duration)> sleep = [](Clock::duration d) {
    std::this_thread::sleep_for(d);
  };
};

struct CaptureLoopArgs {
  std::shared_ptr<MonitorsCell> monitors;  // written by the loop after each open
  Cell<bool> stop;
  Cell<std::uint64_t> selected_monitor;
  Cell<bool> keyframe_requested;  // read and cleared
  Cell<bool> secure_desktop;      // written
  // The kav-control channel and its ordered sealed sender, for the uac_prompt_detected
  // notices: the sender only queues, so the loop hands each notice over without waiting
  // and the notices keep their order on the wire.
  std::shared_ptr<rtc::DataChannel> control_channel;
  std::shared_ptr<peer::SealedSender> control_sender;
  Cell<std::uint32_t> target_fps;
  Cell<std::uint32_t> capture_width;  // written
  Cell<std::uint32_t> capture_height;
  Cell<std::uint32_t> target_bitrate_bps;
  std::shared_ptr<rtc::LocalVideoTrack> video_track;
  Cell<std::uint32_t> sent_fps;  // written
  Cell<std::uint32_t> sent_kbps;
  std::chrono::steady_clock::time_point session_start;
  // The runtime the loop was started from.
  boost::asio::any_io_executor executor;
  CaptureLoopPlatform platform = {};
  CaptureLoopTiming timing = {};
};

// The arguments that come from a session's cells, with its video track and start; the
// caller adds the control channel, the executor and what a test replaces.
CaptureLoopArgs capture_loop_args(const StreamControls& controls,
                                  std::shared_ptr<rtc::LocalVideoTrack> video_track,
                                  std::chrono::steady_clock::time_point session_start);

// Runs until `stop` is set (a blocking job: call it on the blocking pool). Answers nothing
// and reports its end to nobody.
void run_capture_loop(CaptureLoopArgs args);

}  // namespace kav::stream
