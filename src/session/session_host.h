#pragma once

// The session host: start_host_session builds the host side of one approved
// session and close_host_session stops it, behind the backend link's SessionHost seam.
//
// Set-up order (the streaming and clipboard/file pieces plug in at theirs):
//  1-2 start instant, log line       3-6 setting engine, configuration, peer connection
//  7   the session keys (before any channel exists)
//  8   video track "kav-desktop" / "kav-stream"
//  9   channels kav-input, kav-control, kav-clipboard, kav-file, each with its sealed sender
//  10-11 StreamControls cells and the record
//  12-15 ICE log, local candidates (held until the offer is queued), keyframe requests of
//      the viewer's RTCP feedback, the connection-state callback
//  16  the display list            17-18 kav-input and kav-control handlers
//  19-22 clipboard worker, watcher, kav-clipboard handler, kav-file handler
//  23-25 offer, local description, webrtc:offer queued, the held candidates, "Offer sent"
//  26  the capture loop on the blocking pool (after the offer)
//
// A set-up that fails after the peer connection exists stops and releases everything it
// had started (peer_alive false, stop true, the peer closed, every handler dropped) before
// it answers the unchanged error; the keys stay installed until the next session replaces them.
//
// Handlers hold cells and channels, never the record. Nothing reached from close takes
// AgentRuntime (its callers hold it).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/blocking_pool.h"
#include "platform/capture/monitor_info.h"
#include "rtc/peer_connection.h"
#include "session/clipboard/clipboard_sync.h"
#include "session/host_session.h"
#include "session/session_host_interface.h"
#include "stream/capture_loop.h"

namespace kav::session {

inline constexpr std::string_view video_track_id = "kav-desktop";
inline constexpr std::string_view video_stream_id = "kav-stream";
inline constexpr std::string_view h264_fmtp_line =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f";

// The video track of every hosted session.
rtc::VideoTrackInit host_video_track();

// The RTCConfiguration of a hosted session: one ICE server per entry (peer/ice_servers.h
// rules), relay when asked, and a new setting engine with the ICE policy.
rtc::Configuration host_configuration(const std::vector<peer::IceServerConfig>& servers,
                                      bool relay_only);

// What the set-up uses of the world; the product's is product_session_environment().
struct SessionHostEnvironment {
  // Where handlers and the session's tasks run.
  boost::asio::any_io_executor executor;
  // The capture loop's pool (and the clipboard watcher's blocking receive).
  BlockingPool* blocking = nullptr;
  std::function<Result<std::shared_ptr<rtc::PeerConnection>>(rtc::Configuration)> make_peer;
  std::function<std::vector<platform::MonitorInfo>()> list_monitors;
  std::function<bool()> is_elevated;
  std::function<Result<std::shared_ptr<ClipboardRequestSender>>()> start_clipboard_worker =
      session::start_clipboard_worker;
  std::function<void(stream::CaptureLoopArgs)> run_capture_loop = stream::run_capture_loop;
};

// The process-wide runtime, webrtcbin, the OS's display list and elevation test.
SessionHostEnvironment product_session_environment();

boost::asio::awaitable<Result<std::shared_ptr<HostSession>>> start_host_session(
    session::HostSessionStart start, const SessionHostEnvironment& environment);

// peer_alive false, the held keys then buttons released under the injector lock, stop true, the
// peer closed (awaited, bounded by the layer, its outcome ignored), the handlers dropped, the
// file transfers in flight ended (their work files removed).
boost::asio::awaitable<void> close_host_session(std::shared_ptr<HostSession> session);

class WebRtcSessionHost final : public session::SessionHost {
 public:
  explicit WebRtcSessionHost(SessionHostEnvironment environment)
      : environment_(std::move(environment)) {
    std::call_once(made_, [] {});
  }
  // The environment is made at the first start: the product's must not create the runtime
  // before start-up does.
  explicit WebRtcSessionHost(std::function<SessionHostEnvironment()> make_environment)
      : make_environment_(std::move(make_environment)) {}

  boost::asio::awaitable<Result<std::shared_ptr<HostSession>>> start_host_session(
      session::HostSessionStart start) override;
  boost::asio::awaitable<void> close_host_session(std::shared_ptr<HostSession> session) override;

 private:
  const SessionHostEnvironment& environment();

  std::function<SessionHostEnvironment()> make_environment_;
  std::once_flag made_;
  SessionHostEnvironment environment_;
};

}  // namespace kav::session
