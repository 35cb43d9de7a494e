#include "viewer/viewer_peer.h"

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log.h"
#include "core/text/unicode.h"
#include "peer/ice_log.h"
#include "peer/ice_policy.h"
#include "viewer/track_feed.h"
#include "viewer/viewer_decoder.h"
#include "viewer/viewer_events.h"

namespace kav::viewer {

namespace {

namespace asio = boost::asio;

std::shared_ptr<spdlog::logger> logger() {
  return log::get(viewer_log_target);
}

constexpr std::string_view track_ended_reason = "the track has ended";

void handle_viewer_ice_candidate(const platform::ChannelSender& events,
                                 std::chrono::steady_clock::time_point start,
                                 const std::optional<rtc::IceCandidateInit>& candidate) {
  if (!candidate) return;
  peer::log_ice_candidate("viewer", start, candidate->candidate);
  emit_viewer_event(events, event::IceCandidate{*candidate});
}

void handle_viewer_connection_state(const platform::ChannelSender& events,
                                    rtc::PeerConnectionState state) {
  const std::string_view text = connection_state_text(state);
  logger()->info("Viewer peer connection state: {}", text);
  emit_viewer_event(events, event::ConnectionState{std::string(text)});
}

// Files the channel under its label, where a later channel with the same label takes its place.
// The handlers capture copies of the sender and the label, so they do not depend on the viewer.
void handle_viewer_data_channel(const platform::ChannelSender& events,
                                const std::shared_ptr<DataChannelMap>& channels,
                                const std::shared_ptr<rtc::DataChannel>& channel) {
  const std::string label = channel->label();
  {
    std::lock_guard lock(channels->mutex);
    channels->channels[label] = channel;
  }
  channel->set_on_open(
      [events, label] { emit_viewer_event(events, event::DataChannelOpen{label}); });
  channel->set_on_close(
      [events, label] { emit_viewer_event(events, event::DataChannelClose{label}); });
  // The channel may already be open when it arrives. Checking after the handler is set leaves no
  // gap in which an opening could go unseen.
  if (channel->state() == rtc::DataChannelState::open) {
    emit_viewer_event(events, event::DataChannelOpen{label});
  }
  channel->set_on_message([events, label](rtc::DataChannelMessage message) {
    // The data goes out as a JSON string, so a message that is not valid UTF-8 is dropped without
    // an event.
    if (!unicode::is_valid_utf8(message.data)) return;
    emit_viewer_event(events, event::DataChannelMessage{label, std::move(message.data)});
  });
}

void handle_viewer_track(const std::weak_ptr<ViewerPeer>& weak,
                         const platform::ChannelSender& events,
                         const std::shared_ptr<rtc::RemoteTrack>& track) {
  auto viewer = weak.lock();
  if (!viewer) return;
  if (track->kind() != rtc::TrackKind::video) return;
  const std::uint32_t opened = viewer->video_tracks_opened->fetch_add(1) + 1;
  if (opened > max_decoded_video_tracks) {
    if (opened == max_decoded_video_tracks + 1) {
      logger()->warn("Viewer ignores the video tracks past the first {} that the host opened",
                     max_decoded_video_tracks);
    }
    return;
  }
  emit_viewer_event(events, event::Track{});
  viewer->video_ssrc->store(track->ssrc());
  {
    std::lock_guard lock(viewer->video_track->mutex);
    viewer->video_track->track = track;
  }
  auto feed = std::make_shared<TrackFeed>(viewer->feed_budget);
  track->set_on_rtp_packet([feed](rtc::RtpPacketInfo packet) { feed->push_packet(packet); });
  track->set_on_access_unit(
      [feed](rtc::AccessUnit unit) { feed->push_access_unit(std::move(unit)); });
  track->set_on_ended([feed] { feed->push_ended(std::string(track_ended_reason)); });
  // A thread that cannot be started is not reported: the page sees no frames.
  (void)start_viewer_decoder(std::move(viewer), track, std::move(feed));
}

// Closes a viewer that left the registry; the caller holds the registry's lock. Its decode
// threads have ended when this completes.
asio::awaitable<void> stop_viewer(ViewerPeer& viewer) {
  viewer.stopped->store(true);
  viewer.frame_slot->notifier.notify_all();
  co_await viewer.peer_connection->close();
  co_await viewer.decode_threads->stop();
}

}  // namespace

ViewerRegistry::~ViewerRegistry() {
  for (auto& [id, viewer] : viewers) {
    viewer->stopped->store(true);
    viewer->frame_slot->notifier.notify_all();
    viewer->decode_threads->stop_blocking();
  }
}

// The shared pointer keeps the channel alive for the caller even if its map entry is replaced
// after the lock is released.
std::shared_ptr<rtc::DataChannel> DataChannelMap::find(const std::string& label) {
  std::lock_guard lock(mutex);
  auto it = channels.find(label);
  return it == channels.end() ? nullptr : it->second;
}

// The page receives these texts in its connectionState events. The two states without a text of
// their own fall through to "new".
std::string_view connection_state_text(rtc::PeerConnectionState state) {
  using S = rtc::PeerConnectionState;
  switch (state) {
    case S::connecting:
      return "connecting";
    case S::connected:
      return "connected";
    case S::disconnected:
      return "disconnected";
    case S::failed:
      return "failed";
    case S::closed:
      return "closed";
    case S::unspecified:
    case S::new_:
      break;
  }
  return "new";
}

Result<ViewerCreateOptions> read_viewer_create_options(const json::Value& value) {
  auto refuse = [](const Error& reason) {
    return fail(fmt::format("invalid struct ViewerCreateOptions: {}", reason.long_form()));
  };
  auto reader = json::RecordReader::open(value, {"iceServers", "forceRelay"});
  if (!reader) return refuse(reader.error());
  auto servers_value = reader->required(0);
  if (!servers_value) return refuse(servers_value.error());
  auto servers = peer::read_ice_servers(**servers_value);
  if (!servers) return refuse(servers.error());
  ViewerCreateOptions options{std::move(*servers), false};
  if (reader->field(1) != nullptr) {
    // Present: a bool, never null.
    auto relay = reader->required_bool(1);
    if (!relay) return refuse(relay.error());
    options.force_relay = *relay;
  }
  return options;
}

// The lock is released on return. The shared pointer keeps the viewer alive after that, but it may
// be closed while the caller still uses it.
asio::awaitable<Result<std::shared_ptr<ViewerPeer>>> find_viewer(ViewerRegistry& registry,
                                                                 const std::string& id) {
  auto guard = co_await registry.viewers_mutex.lock();
  auto it = registry.viewers.find(id);
  if (it == registry.viewers.end()) co_return fail(fmt::format("viewer {} not found", id));
  co_return it->second;
}

asio::awaitable<Status> viewer_create(ViewerRegistry& registry, const ViewerServices& services,
                                      std::string id, ViewerCreateOptions options,
                                      platform::ChannelSender events) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  rtc::Configuration configuration;
  configuration.ice_servers = peer::to_rtc_ice_servers(options.ice_servers);
  configuration.ice_transport_policy =
      options.force_relay ? rtc::IceTransportPolicy::relay : rtc::IceTransportPolicy::all;
  configuration.setting_engine = peer::build_setting_engine();
  auto peer = services.make_peer(executor, std::move(configuration));
  if (!peer) co_return fail(peer.error());

  auto viewer = std::make_shared<ViewerPeer>();
  viewer->peer_connection = *peer;
  viewer->runtime_handle = executor;
  viewer->settings = services.settings;
  viewer->decode_errors =
      std::make_shared<DecodeErrorLimiter>(services.settings.decode_error_log_period);

  const auto start = std::chrono::steady_clock::now();
  rtc::PeerConnection& pc = *viewer->peer_connection;
  peer::install_ice_logging(pc, "viewer", start);
  pc.set_on_local_candidate([events, start](std::optional<rtc::IceCandidateInit> candidate) {
    handle_viewer_ice_candidate(events, start, candidate);
  });
  pc.set_on_connection_state(
      [events](rtc::PeerConnectionState state) { handle_viewer_connection_state(events, state); });
  pc.set_on_data_channel(
      [events, channels = viewer->data_channels](std::shared_ptr<rtc::DataChannel> channel) {
        handle_viewer_data_channel(events, channels, channel);
      });
  pc.set_on_track(
      [weak = std::weak_ptr<ViewerPeer>(viewer), events](std::shared_ptr<rtc::RemoteTrack> track) {
        handle_viewer_track(weak, events, track);
      });

  auto guard = co_await registry.viewers_mutex.lock();
  std::shared_ptr<ViewerPeer>& entry = registry.viewers[id];
  std::shared_ptr<ViewerPeer> replaced = std::exchange(entry, std::move(viewer));
  if (replaced) co_await stop_viewer(*replaced);
  co_return Status{};
}

// An unknown id is no error, so closing the same viewer twice does no harm.
asio::awaitable<void> viewer_close(ViewerRegistry& registry, const std::string& id) {
  auto guard = co_await registry.viewers_mutex.lock();
  auto it = registry.viewers.find(id);
  if (it == registry.viewers.end()) co_return;
  // Moved out before the erase, so the viewer lives on until it has been stopped. A running decode
  // thread holds its own reference and may keep it longer.
  std::shared_ptr<ViewerPeer> viewer = std::move(it->second);
  registry.viewers.erase(it);
  co_await stop_viewer(*viewer);
}

// Sends at most one request per keyframe_interval, however often it is called. With an interval of
// 500 ms, calls at 0, 300 and 600 ms send the first and the third: a dropped call does not move
// the recorded time.
void request_viewer_keyframe(const ViewerPeer& viewer) {
  const std::uint32_t ssrc = viewer.video_ssrc->load();
  // An ssrc of 0 is taken as no video track. Returning here, before the time is recorded, means
  // such a call does not use up the interval.
  if (ssrc == 0) return;
  {
    std::lock_guard lock(viewer.last_keyframe_request->mutex);
    auto& last = viewer.last_keyframe_request->last;
    const auto now = std::chrono::steady_clock::now();
    if (last) {
      // Clamped at zero, so a recorded time that is not earlier than `now` counts as just
      // requested.
      const auto passed = now > *last ? now - *last : std::chrono::steady_clock::duration::zero();
      if (passed < viewer.settings.keyframe_interval) return;
    }
    // Recorded before the request goes out, so a failed one also counts towards the interval.
    last = now;
  }
  std::weak_ptr<rtc::RemoteTrack> weak;
  {
    // Taken after the request-time lock is released; the two are never held together.
    std::lock_guard lock(viewer.video_track->mutex);
    weak = viewer.video_track->track;
  }
  // Never awaited: the caller may be a decode thread that must not wait on the network.
  asio::post(viewer.runtime_handle, [weak = std::move(weak)] {
    // The track can go away between posting and running. Holding it weakly means that a queued
    // request does not prolong its life.
    auto track = weak.lock();
    if (!track) {
      logger()->warn("Viewer PLI failed: {}", track_ended_reason);
      return;
    }
    if (auto sent = track->request_keyframe(rtc::KeyframeRequest::picture_loss); !sent) {
      logger()->warn("Viewer PLI failed: {}", sent.error().long_form());
    }
  });
}

}  // namespace kav::viewer
