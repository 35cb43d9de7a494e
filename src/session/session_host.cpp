#include "session/session_host.h"

#include <utility>

#include <fmt/format.h>

#include "app/monitors.h"
#include "app/signaling_event.h"
#include "core/async/runtime.h"
#include "core/log.h"
#include "peer/ice_log.h"
#include "peer/ice_policy.h"
#include "peer/ice_servers.h"
#include "peer/session_crypto.h"
#include "platform/system/process_elevation.h"
#include "rtc/peer_connection_gst.h"
#include "session/files/file_transfer.h"
#include "session/host_peer_events.h"
#include "stream/control_channel.h"
#include "stream/input/input_channel.h"

namespace kav::session {

namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

// Reads the steady clock, so a change of the system time can't bend the result. The cast
// truncates: 1999.9 ms gives 1999.
long long elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Drops every handler the set-up installed. Holds everything weakly: it never keeps the
// connection, a channel or the track alive.
std::function<void()> make_handler_release(
    const std::shared_ptr<rtc::PeerConnection>& peer,
    const std::shared_ptr<rtc::LocalVideoTrack>& track,
    const std::vector<std::shared_ptr<rtc::DataChannel>>& channels) {
  std::weak_ptr<rtc::PeerConnection> weak_peer = peer;
  std::weak_ptr<rtc::LocalVideoTrack> weak_track = track;
  std::vector<std::weak_ptr<rtc::DataChannel>> weak_channels(channels.begin(), channels.end());
  // The weak pointers are locked when this runs, not when it is made. An object that is already
  // gone is skipped, so it may be called after the connection has been destroyed.
  return [weak_peer, weak_track, weak_channels] {
    if (auto p = weak_peer.lock()) {
      p->set_on_local_candidate(nullptr);
      p->set_on_connection_state(nullptr);
      p->set_on_ice_connection_state(nullptr);
      p->set_on_selected_pair(nullptr);
    }
    // The keyframe handler owns a reference to the keyframe cell; clearing it gives that reference
    // back.
    if (auto t = weak_track.lock()) t->set_on_keyframe_request(nullptr);
    for (const auto& weak : weak_channels) {
      if (auto c = weak.lock()) {
        c->set_on_open(nullptr);
        c->set_on_message(nullptr);
      }
    }
  };
}

// What a failed set-up had started, stopped before its error is answered.
struct Started {
  // Filled in step by step as the set-up advances, so undo must cope with each member still being
  // empty.
  std::shared_ptr<rtc::PeerConnection> peer;
  std::shared_ptr<rtc::LocalVideoTrack> track;
  std::vector<std::shared_ptr<rtc::DataChannel>> channels;
  // Both flags stay empty until the stream controls exist. A failure before that has no loop or
  // watcher to stop.
  stream::Cell<bool> peer_alive;
  stream::Cell<bool> stop;

  // Must be awaited while this object is alive, because it reads its members again after the close
  // resumes.
  awaitable<void> undo() {
    // The flags go first, so that whatever polls them sees the end before the connection starts to
    // close.
    if (peer_alive) peer_alive->store(false);
    if (stop) stop->store(true);
    if (peer) co_await peer->close();
    // Runs after the close, so the handlers are still in place while the connection shuts down.
    // The channel list may be partial; only what was created is cleared.
    make_handler_release(peer, track, channels)();
  }
};

}  // namespace

rtc::VideoTrackInit host_video_track() {
  rtc::VideoTrackInit init;
  init.codec.mime_type = "video/H264";
  // RTP video runs on a 90 kHz clock: at 30 frames per second, timestamps advance by 3000 per
  // frame.
  init.codec.clock_rate = 90000;
  init.codec.channels = 0;
  init.codec.fmtp_line = std::string(h264_fmtp_line);
  init.track_id = std::string(video_track_id);
  init.stream_id = std::string(video_stream_id);
  return init;
}

rtc::Configuration host_configuration(const std::vector<peer::IceServerConfig>& servers,
                                      bool relay_only) {
  rtc::Configuration configuration;
  configuration.ice_servers = peer::to_rtc_ice_servers(servers);
  configuration.ice_transport_policy =
      relay_only ? rtc::IceTransportPolicy::relay : rtc::IceTransportPolicy::all;
  configuration.setting_engine = peer::build_setting_engine();
  return configuration;
}

SessionHostEnvironment product_session_environment() {
  SessionHostEnvironment environment;
  environment.executor = runtime().get_executor();
  // A borrowed pointer: the pool belongs to the runtime, which must outlive each session started
  // with this environment.
  environment.blocking = &runtime().blocking();
  // The executor is copied into the closure, so the factory doesn't depend on the local struct
  // that is about to be returned.
  environment.make_peer = [executor = environment.executor](rtc::Configuration configuration) {
    return rtc::create_gst_peer_connection(executor, std::move(configuration));
  };
  environment.list_monitors = [] { return app::list_monitors_or_default(); };
  environment.is_elevated = [] { return platform::is_process_elevated(); };
  return environment;
}

awaitable<Result<std::shared_ptr<HostSession>>> start_host_session(
    session::HostSessionStart start, const SessionHostEnvironment& env) {
  // The session's clock: the ICE, state and offer log lines count their milliseconds from here.
  const Clock::time_point started_at = Clock::now();
  auto log = log::get(webrtc_peer_target);
  log->info("Session {} approved: starting screen sharing (relay only: {})", start.session_id,
            start.relay_only);

  // The connection with this session's ICE servers, relay only when the backend asked for it;
  // the rtc layer registers its codecs and interceptors itself.
  auto made = env.make_peer(host_configuration(start.ice_servers, start.relay_only));
  if (!made) co_return fail(made.error());
  Started started;
  started.peer = std::move(*made);
  const std::shared_ptr<rtc::PeerConnection>& peer = started.peer;

  // Before any channel exists, so that the first message sealed or opened on one already uses
  // this session's keys.
  peer::install_session_keys(start.session_id, start.session_token);

  // The video track and the data channels exist before the offer, so that it carries them all.
  auto track = peer->add_video_track(host_video_track());
  if (!track) {
    co_await started.undo();
    co_return fail(track.error());
  }
  started.track = *track;

  // The offering side makes the channels; the technician's side takes them from the offer.
  std::shared_ptr<rtc::DataChannel> channels[4];
  const std::string_view labels[4] = {stream::input_channel_label, stream::control_channel_label,
                                      clipboard_channel_label, file_channel_label};
  for (int i = 0; i < 4; ++i) {
    auto channel = peer->create_data_channel(std::string(labels[i]));
    if (!channel) {
      co_await started.undo();
      co_return fail(channel.error());
    }
    channels[i] = *channel;
    started.channels.push_back(*channel);
  }
  const auto& input = channels[0];
  const peer::SessionChannel control = peer::make_session_channel(channels[1]);
  const peer::SessionChannel clipboard = peer::make_session_channel(channels[2]);
  const peer::SessionChannel file = peer::make_session_channel(channels[3]);

  // The record shares its cells with the capture loop and the channel handlers, so that the
  // commands and the close reach them; its constructor makes clipboard_sync from the approval.
  stream::StreamControls controls = stream::make_stream_controls();
  auto session = std::make_shared<HostSession>(start.session_id, peer, start.clipboard_approved);
  session->stop = controls.stop;
  session->peer_alive = controls.peer_alive;
  session->input_injector = controls.input_injector;
  session->clipboard_channel = std::make_shared<peer::LockedChannel>(clipboard);
  session->file_channel = std::make_shared<peer::LockedChannel>(file);
  session->sent_fps = controls.sent_fps;
  session->sent_kbps = controls.sent_kbps;
  session->secure_desktop = controls.secure_desktop;
  session->control_channel = control;
  session->release_handlers = make_handler_release(peer, *track, started.channels);
  started.peer_alive = controls.peer_alive;
  started.stop = controls.stop;

  // Every handler goes on before the offer is made: nothing the technician sends once connected
  // may reach a channel or the connection without one. First the ICE progress for the log.
  peer::install_ice_logging(*peer, "host", started_at);
  // Local candidates wait for the offer: the technician cannot use a candidate before it.
  auto gate =
      std::make_shared<LocalCandidateGate>(start.session_id, started_at, start.signaling_tx);
  peer->set_on_local_candidate(
      [gate](std::optional<rtc::IceCandidateInit> candidate) { gate->on_candidate(candidate); });
  // The technician's key-frame requests (PLI and FIR) reach the encoder through this flag.
  (*track)->set_on_keyframe_request(
      [keyframe = controls.keyframe_requested](rtc::KeyframeRequest) { keyframe->store(true); });
  // Connected asks for a key frame; failed or closed stops the capture loop and tells the agent.
  peer->set_on_connection_state(
      [args = HostStateArgs{start.session_id, started_at, controls.keyframe_requested,
                            controls.peer_alive, controls.stop, start.peer_closed_tx}](
          rtc::PeerConnectionState state) { on_host_connection_state(args, state); });

  // The monitor list once, before the handlers that map pointers and select monitors read it.
  controls.monitors = std::make_shared<stream::MonitorsCell>(env.list_monitors());

  // Pointer and keys from the technician, injected only while remote control is allowed.
  stream::install_input_channel(*input, stream::InputChannelArgs{
                                            .session_id = start.session_id,
                                            .peer_alive = controls.peer_alive,
                                            .monitors = controls.monitors,
                                            .selected_monitor = controls.selected_monitor,
                                            .input_injector = controls.input_injector,
                                            .remote_control = start.remote_control,
                                        });
  // Monitor choice, quality, statistics and the call signals of the sealed control channel.
  stream::install_control_channel(*control.channel,
                                  stream::ControlChannelArgs{
                                      .sender = control.sender,
                                      .monitors = controls.monitors,
                                      .selected_monitor = controls.selected_monitor,
                                      .keyframe_requested = controls.keyframe_requested,
                                      .target_bitrate_bps = controls.target_bitrate_bps,
                                      .target_fps = controls.target_fps,
                                      .sent_fps = controls.sent_fps,
                                      .sent_kbps = controls.sent_kbps,
                                      .capture_width = controls.capture_width,
                                      .capture_height = controls.capture_height,
                                      .call_signal_queue = session->call_signal_queue,
                                      .is_elevated = env.is_elevated,
                                      .executor = env.executor,
                                  });

  // The system clipboard is used on a worker thread of its own; without it there is no session.
  auto last_clipboard_text = std::make_shared<LastClipboardText>();
  auto worker = env.start_clipboard_worker();
  if (!worker) {
    co_await started.undo();
    co_return fail(worker.error());
  }
  // Local clipboard changes go to the technician while sync is on.
  start_clipboard_watcher(ClipboardWatcherArgs{
      .requests = *worker,
      .stop = controls.stop,
      .clipboard_sync = session->clipboard_sync,
      .last_clipboard_text = last_clipboard_text,
      .clipboard_channel = clipboard,
      .executor = env.executor,
      .blocking = env.blocking,
  });
  // The technician's clipboard is written here only while sync and the local permission allow.
  install_clipboard_channel(*clipboard.channel, ClipboardChannelArgs{
                                                    .requests = *worker,
                                                    .clipboard_sync = session->clipboard_sync,
                                                    .last_clipboard_text = last_clipboard_text,
                                                    .local_permission = session->clipboard_allowed,
                                                });
  worker->reset();  // the watcher and the handler hold it now
  // Files the technician offers, kept until the local user accepts or refuses them.
  install_file_channel(*file.channel, FileChannelArgs{
                                          .file_channel = file,
                                          .incoming_transfers = session->incoming_transfers,
                                          .pending_files = session->pending_files,
                                          .file_transfer_approved = start.file_transfer_approved,
                                          .executor = env.executor,
                                          .blocking = env.blocking,
                                      });

  // No wait for ICE gathering: candidates follow the offer one by one.
  auto offer = co_await peer->create_offer();
  if (!offer) {
    co_await started.undo();
    co_return fail(offer.error());
  }
  const std::string offer_sdp = offer->sdp;
  if (auto set = co_await peer->set_local_description(std::move(*offer)); !set) {
    co_await started.undo();
    co_return fail(set.error());
  }
  // The held local candidates go out right after the offer is queued.
  nlohmann::json payload = {{"sessionId", start.session_id},
                            {"sdp", {{"type", "offer"}, {"sdp", offer_sdp}}}};
  if (auto queued =
          app::send_signaling_event(start.signaling_tx, "webrtc:offer", std::move(payload));
      !queued) {
    co_await started.undo();
    co_return fail(queued.error());
  }
  gate->offer_sent();
  log->info("Offer sent for session {} after {} ms", start.session_id, elapsed_ms(started_at));

  // The capture loop runs on a blocking thread until the stop flag; nobody waits for it.
  stream::CaptureLoopArgs capture = stream::capture_loop_args(controls, *track, started_at);
  capture.control_channel = control.channel;
  capture.control_sender = control.sender;
  capture.executor = env.executor;
  if (env.blocking != nullptr) {
    env.blocking->spawn([run = env.run_capture_loop, capture = std::move(capture)]() mutable {
      run(std::move(capture));
    });
  }

  co_return session;
}

awaitable<void> close_host_session(std::shared_ptr<HostSession> session) {
  if (!session) co_return;
  // The input handler stops injecting first, so that no key goes down after the release below.
  session->peer_alive->store(false);
  // Every key the viewer holds down is let go, then every mouse button, so that none stays
  // pressed on this machine.
  {
    std::lock_guard lock(session->input_injector->mutex);
    (void)session->input_injector->injector.release_held_keys();
    (void)session->input_injector->injector.release_held_buttons();
  }
  // The capture loop and the clipboard watcher end at their next check.
  session->stop->store(true);
  // Bounded by the rtc layer; whatever it answers is ignored: the session ends either way.
  if (session->peer_connection) co_await session->peer_connection->close();
  // The handlers and what they hold (cells, channels, the clipboard worker's sender) go.
  if (session->release_handlers) session->release_handlers();
  // Files in flight end with the session, their work files with them; chunks still queued
  // find no record.
  end_file_transfers(*session->incoming_transfers);
}

// Builds the environment on first use. Concurrent first callers wait for the one that builds it,
// and if the factory throws, the next call tries again. The reference is valid as long as this
// host.
const SessionHostEnvironment& WebRtcSessionHost::environment() {
  std::call_once(made_, [this] { environment_ = make_environment_(); });
  return environment_;
}

awaitable<Result<std::shared_ptr<HostSession>>> WebRtcSessionHost::start_host_session(
    session::HostSessionStart start) {
  const SessionHostEnvironment& env = environment();
  co_return co_await session::start_host_session(std::move(start), env);
}

awaitable<void> WebRtcSessionHost::close_host_session(std::shared_ptr<HostSession> session) {
  // The qualifier picks the free function; without it the method would call itself forever. The
  // parameter of the same name doesn't get in the way, since a name before :: is looked up only
  // among namespaces and types.
  co_await session::close_host_session(std::move(session));
}

}  // namespace kav::session
