#pragma once

// The viewing side of a remote session: the registry of viewers the page opened, one
// `ViewerPeer` per viewer (an answering peer connection whose video is decoded into a
// frame slot and whose data-channel texts pass through unchanged), the callbacks on its
// connection and the events they send to the page.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/async_mutex.h"
#include "core/error.h"
#include "core/repeat_limiter.h"
#include "peer/ice_servers.h"
#include "platform/webview/shell.h"
#include "rtc/peer_connection.h"
#include "viewer/decode_threads.h"
#include "viewer/track_feed.h"
#include "viewer/viewer_frame.h"
#include "viewer/viewer_stats.h"

namespace kav::viewer {

inline constexpr std::string_view viewer_log_target = "kav_voda_agent::viewer";

// The host chooses how many video tracks it opens, and each track taken costs a thread
// and a decoder with its picture buffers; a remote desktop sends one. Tracks past this
// many are not decoded.
inline constexpr std::uint32_t max_decoded_video_tracks = 4;

struct ViewerSettings {
  // How long one read of the decode thread waits before it looks at `stopped` again.
  std::chrono::milliseconds read_timeout{500};
  // Picture-loss indications are at least this far apart.
  std::chrono::milliseconds keyframe_interval{400};
  // How long viewer_next_frame waits for a picture it has not seen.
  std::chrono::milliseconds next_frame_wait{250};
  // A remote host can send broken pictures at will: the same decode warning is written
  // again at most this often.
  std::chrono::milliseconds decode_error_log_period{5000};
};

// Builds the viewer's peer connection; the product's is the GStreamer one.
using PeerFactory = std::function<Result<std::shared_ptr<rtc::PeerConnection>>(
    boost::asio::any_io_executor executor, rtc::Configuration configuration)>;

struct ViewerServices {
  PeerFactory make_peer;
  ViewerSettings settings;
};

struct DataChannelMap {
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<rtc::DataChannel>> channels;

  std::shared_ptr<rtc::DataChannel> find(const std::string& label);
};

struct KeyframeClock {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last;
};

// Our layer writes a picture-loss indication through the track it concerns.
struct LatestVideoTrack {
  std::mutex mutex;
  std::weak_ptr<rtc::RemoteTrack> track;
};

// The decode warnings of all of a viewer's tracks, limited together: the host chooses how
// many tracks it sends.
struct DecodeErrorLimiter {
  explicit DecodeErrorLimiter(RepeatLimiter::Clock::duration period) : limiter(period) {}
  std::mutex mutex;
  RepeatLimiter limiter;
};

struct ViewerPeer {
  std::shared_ptr<rtc::PeerConnection> peer_connection;
  std::shared_ptr<DataChannelMap> data_channels = std::make_shared<DataChannelMap>();
  std::shared_ptr<FrameSlot> frame_slot = std::make_shared<FrameSlot>();
  std::shared_ptr<ViewerStats> receive_stats = std::make_shared<ViewerStats>();
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> video_ssrc =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<KeyframeClock> last_keyframe_request = std::make_shared<KeyframeClock>();
  boost::asio::any_io_executor runtime_handle;
  std::shared_ptr<LatestVideoTrack> video_track = std::make_shared<LatestVideoTrack>();
  ViewerSettings settings;
  // One per video track taken; stopped together with the viewer.
  std::shared_ptr<DecodeThreads> decode_threads = std::make_shared<DecodeThreads>();
  // The video tracks the host has opened so far, the ignored ones included.
  std::shared_ptr<std::atomic<std::uint32_t>> video_tracks_opened =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  // What the queues of the viewer's video tracks hold together.
  std::shared_ptr<TrackFeedBudget> feed_budget = std::make_shared<TrackFeedBudget>();
  std::shared_ptr<DecodeErrorLimiter> decode_errors =
      std::make_shared<DecodeErrorLimiter>(settings.decode_error_log_period);
};

// Managed state: the viewers by the id the page chose.
class ViewerRegistry {
 public:
  ViewerRegistry() = default;
  ViewerRegistry(const ViewerRegistry&) = delete;
  ViewerRegistry& operator=(const ViewerRegistry&) = delete;
  // The viewers still open are stopped: their decode threads end before the registry.
  ~ViewerRegistry();

  AsyncMutex viewers_mutex;
  // Guarded by viewers_mutex.
  std::unordered_map<std::string, std::shared_ptr<ViewerPeer>> viewers;
};

struct ViewerCreateOptions {
  std::vector<peer::IceServerConfig> ice_servers;
  bool force_relay = false;
};

// An object with "iceServers" (required) and "forceRelay" (a bool, optional), or an array
// of those two values.
Result<ViewerCreateOptions> read_viewer_create_options(const json::Value& value);

// The viewer, or "viewer {id} not found".
boost::asio::awaitable<Result<std::shared_ptr<ViewerPeer>>> find_viewer(ViewerRegistry& registry,
                                                                        const std::string& id);

// Builds the peer and registers it under `id`, closing a viewer it replaces before it
// answers. On failure nothing is stored and an existing viewer keeps running.
boost::asio::awaitable<Status> viewer_create(ViewerRegistry& registry,
                                             const ViewerServices& services, std::string id,
                                             ViewerCreateOptions options,
                                             platform::ChannelSender events);

// Removes and closes the viewer; an unknown id is no error.
boost::asio::awaitable<void> viewer_close(ViewerRegistry& registry, const std::string& id);

// Asks the remote host for a keyframe unless one was asked for within the keyframe
// interval; never blocks and never fails.
void request_viewer_keyframe(const ViewerPeer& viewer);

// "new" (also for the unset state), "connecting", "connected", ...
std::string_view connection_state_text(rtc::PeerConnectionState state);

}  // namespace kav::viewer
