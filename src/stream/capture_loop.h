#pragma once

// The capture-and-encode loop, started by the host session set-up at its
// step 26, after the offer was queued, on the runtime's blocking pool. SEAM:
// "Desktop streaming and remote control" replaces this file and its .cpp wholesale; the
// argument struct is the contract (the loop's inputs, in order).
//
// Until then the loop returns at once: no frames are sent.

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "rtc/peer_connection.h"
#include "session/sealed_sender.h"
#include "stream/stream_controls.h"

namespace kav::stream {

struct CaptureLoopArgs {
  std::shared_ptr<MonitorsCell> monitors;          // 1, written by the loop
  Cell<bool> stop;                                 // 2
  Cell<std::uint64_t> selected_monitor;            // 3
  Cell<bool> keyframe_requested;                   // 4, read and cleared
  Cell<bool> secure_desktop;                       // 5, written
  // 6: the kav-control channel's ordered sealed sender, for uac_prompt_detected notices
  // (the sealed-send task = control_sender->send, not awaited).
  std::shared_ptr<rtc::DataChannel> control_channel;
  std::shared_ptr<session::SealedSender> control_sender;
  Cell<std::uint32_t> target_fps;                  // 7
  Cell<std::uint32_t> capture_width;               // 8
  Cell<std::uint32_t> capture_height;              // 8
  Cell<std::uint32_t> target_bitrate_bps;          // 9
  std::shared_ptr<rtc::LocalVideoTrack> video_track;  // 10
  Cell<std::uint32_t> sent_fps;                    // 11, written
  Cell<std::uint32_t> sent_kbps;                   // 11, written
  std::chrono::steady_clock::time_point session_start;  // 12
  // The runtime the loop was started from, for the tasks it starts.
  boost::asio::any_io_executor executor;
};

// Runs until `stop` is set (a blocking job: call it on the blocking pool). Answers nothing.
void run_capture_loop(CaptureLoopArgs args);

}  // namespace kav::stream
