/*
 * Runs a WebRTC peer connection on a GStreamer pipeline built around one webrtcbin and offers it
 * through coroutines and handler events. Signals from the stack arrive on its own threads, are
 * turned into plain values there and reach the handlers as tasks posted through one EventPoster.
 * Requests go the other way: a promise is emitted to webrtcbin, and its reply resolves a OneShot
 * that the calling coroutine awaits under a deadline. State used by both sides sits behind mutex_,
 * which is never held while a signal is emitted to webrtcbin. The factory at the end calls start()
 * before it hands the object out, and close() ends the connection in a fixed order: announce, shut
 * the poster, stop the pipeline, drain the strand, clear the handlers.
 */
#include "rtc/peer_connection_gst.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/detached_access.h"
#include "core/handoff.h"
#include "core/log.h"
#include "rtc/callback_slot.h"
#include "rtc/data_channel_gst.h"
#include "rtc/gst_handles.h"
#include "rtc/gst_signal.h"
#include "rtc/handler_slots.h"
#include "rtc/ice_server_uri.h"
#include "rtc/local_addresses.h"
#include "rtc/one_shot.h"
#include "rtc/sdp_gst.h"
#include "rtc/stats_gst.h"
#include "rtc/video_track_gst.h"

namespace kav::rtc {

namespace {

constexpr std::string_view log_target = "kav_voda_agent::webrtc_peer";

std::shared_ptr<spdlog::logger> logger() {
  return log::get(log_target);
}

// The work is done once per process and its outcome is kept: a failure in the first call is
// returned to each later caller without another try. Callers that arrive while it runs wait inside
// call_once, so failure can be read afterwards without a lock. The element check turns a missing
// plugin into an early, named error; without h264parse, for instance, the result is "GStreamer
// element h264parse is missing".
Status initialise_gstreamer() {
  static std::once_flag once;
  static std::optional<Error> failure;
  std::call_once(once, [] {
    GError* raw = nullptr;
    // The checking form hands the error back, where plain gst_init would end the process.
    if (!gst_init_check(nullptr, nullptr, &raw)) {
      gst::ErrorPtr error(raw);
      failure = Error(fmt::format("GStreamer cannot start: {}", error ? error->message : "?"));
      return;
    }
    for (const char* factory :
         {"webrtcbin", "nicesrc", "appsrc", "h264parse", "rtph264pay", "capsfilter", "fakesink"}) {
      gst::ObjectPtr<GstElementFactory> found(gst_element_factory_find(factory));
      if (!found) {
        failure = Error(fmt::format("GStreamer element {} is missing", factory));
        return;
      }
    }
  });
  if (failure) return fail(*failure);
  return {};
}

// For log and error texts: the fraction is cut off, so 2500 ms reads as 2 and 900 ms as 0.
long long seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Taken from the steady clock, so a change of the system time cannot look like silence from the
// peer. The value has meaning only as a difference from another now_ns() of the same process.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

PeerConnectionState map_state(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerConnectionState::new_;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerConnectionState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerConnectionState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerConnectionState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerConnectionState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerConnectionState::closed;
  }
  // Reached for a value outside the cases above. With no default label in the switch, a compiler
  // can still warn when the GStreamer enum gains a value.
  return PeerConnectionState::unspecified;
}

IceConnectionState map_ice_state(GstWebRTCICEConnectionState state) {
  switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
      return IceConnectionState::new_;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return IceConnectionState::checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return IceConnectionState::connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return IceConnectionState::completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return IceConnectionState::failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return IceConnectionState::disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return IceConnectionState::closed;
  }
  return IceConnectionState::unspecified;
}

SignalingState map_signaling_state(GstWebRTCSignalingState state) {
  switch (state) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE:
      return SignalingState::stable;
    case GST_WEBRTC_SIGNALING_STATE_CLOSED:
      return SignalingState::closed;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER:
      return SignalingState::have_local_offer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER:
      return SignalingState::have_remote_offer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER:
      return SignalingState::have_local_pranswer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER:
      return SignalingState::have_remote_pranswer;
  }
  // An unknown value counts as stable here, unlike in the two maps above, which answer
  // unspecified.
  return SignalingState::stable;
}

// Reads the libnice candidate while its signal is still being emitted; the result is posted and
// used later, when the argument may be gone.
Candidate from_nice(NiceCandidate* candidate) {
  Candidate out;
  // The TCP variants of libnice (active, passive, simultaneous-open) all become "tcp"; which one
  // it was is lost.
  out.protocol = candidate->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
  switch (candidate->type) {
    case NICE_CANDIDATE_TYPE_HOST:
      out.type = CandidateType::host;
      break;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      out.type = CandidateType::srflx;
      break;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      out.type = CandidateType::prflx;
      break;
    case NICE_CANDIDATE_TYPE_RELAYED:
      out.type = CandidateType::relay;
      break;
  }
  char address[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&candidate->addr, address);
  out.address = address;
  out.port = static_cast<std::uint16_t>(nice_address_get_port(&candidate->addr));
  return out;
}

// Gives the stack's own message if the reply carries one. With a null reply, or one without an
// error, the text is built from what: "creating the offer" becomes "creating the offer failed".
std::string reply_error(const GstStructure* reply, std::string_view what) {
  if (reply && gst_structure_has_field(reply, "error")) {
    GError* raw = nullptr;
    // For a boxed type gst_structure_get returns a copy, so the error belongs to us and ErrorPtr
    // has to free it.
    gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
    gst::ErrorPtr error(raw);
    if (error) return error->message;
  }
  return fmt::format("{} failed", what);
}

// Must be owned by a shared_ptr, because signals, timers and posted tasks take shared or weak
// pointers to it. Those cannot be made in a constructor, which is why the pipeline is built in
// start(). Tasks already posted with a shared pointer keep the object alive until they have run;
// timers and the bus handler hold weak ones, so they do not.
class GstPeerConnection final : public PeerConnectionSlots,
                                public std::enable_shared_from_this<GstPeerConnection> {
 public:
  // Members are initialised in the order of their declaration, not of this list. The timers take
  // their strand from poster_, so poster_ has to stay declared above them.
  GstPeerConnection(asio::any_io_executor executor, Configuration configuration,
                    GstSettings settings)
      : poster_(std::move(executor)),
        configuration_(std::move(configuration)),
        settings_(settings),
        liveness_timer_(poster_.strand()),
        relay_timer_(poster_.strand()),
        last_incoming_ns_(std::make_shared<std::atomic<std::int64_t>>(now_ns())) {}

  ~GstPeerConnection() override {
    // Closing is the normal end; a connection dropped without it still must not keep
    // sockets open, and must not stop its pipeline on a thread that may be streaming.
    poster_.shut();
    signals_.disconnect_all();
    bool stopped = false;
    {
      std::lock_guard lock(mutex_);
      stopped = closed_;
    }
    // If close() has run, its own thread is stopping the pipeline. Otherwise the new thread takes
    // a reference, since pipeline_ lets go of its own when this destructor ends. The pipeline is
    // null only if start() did not get as far as creating it.
    if (pipeline_ && !stopped) {
      std::thread([pipeline = gst::ref(pipeline_.get())] {
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
      }).detach();
    }
  }

  // Call once, after the object is in a shared_ptr and before any other method: the rest relies on
  // pipeline_ and webrtc_ being set.
  Status start();

  Result<std::shared_ptr<LocalVideoTrack>> add_video_track(const VideoTrackInit& init) override;
  Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label) override;
  asio::awaitable<Result<SessionDescription>> create_offer() override;
  asio::awaitable<Result<SessionDescription>> create_answer() override;
  asio::awaitable<Status> set_local_description(SessionDescription description) override;
  asio::awaitable<Status> set_remote_description(SessionDescription description) override;
  asio::awaitable<Status> add_ice_candidate(IceCandidateInit candidate) override;
  std::optional<SessionDescription> local_description() const override;
  bool has_remote_description() const override;
  PeerConnectionState connection_state() const override;
  asio::awaitable<Result<StatsReport>> get_stats() override;
  asio::awaitable<void> close() override;

 private:
  using Reply = std::function<void(GstPromise*)>;

  // Emits `signal` with a promise whose reply `parse` turns into the result.
  template <class T>
  asio::awaitable<T> call_with_promise(
      std::string_view what, const std::function<void(GstPromise*)>& emit,
      std::function<T(const GstStructure*, GstPromiseResult)> parse);

  // A snapshot: another thread may close the connection right after it returns. Code that must not
  // lose against close() tests closed_ itself, in the same locked block as its change. The mutex
  // is not recursive, so calling this with mutex_ held would deadlock.
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  void configure_ice(GstElement* webrtc);
  void add_turn_server(const std::string& uri);
  void start_relay_wait();
  void release_relays();
  void connect_signals();
  void schedule_liveness_check();
  void check_liveness();
  void report_state(PeerConnectionState state);
  void report_ice_state(IceConnectionState state);
  void handle_local_candidate(guint mline, const gchar* text);

  static void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data);
  static void on_connection_state_notify(GstElement* webrtc, GParamSpec*, gpointer data);
  static void on_ice_connection_state_notify(GstElement* webrtc, GParamSpec*, gpointer data);
  static void on_signaling_state_notify(GstElement* webrtc, GParamSpec*, gpointer data);
  static void on_ice_gathering_state_notify(GstElement* webrtc, GParamSpec*, gpointer data);
  static void on_data_channel_signal(GstElement*, GstWebRTCDataChannel* channel, gpointer data);
  static void on_pad_added(GstElement*, GstPad* pad, gpointer data);
  static void on_pad_removed(GstElement*, GstPad* pad, gpointer data);
  static void on_selected_pair_signal(NiceAgent*, guint, guint, NiceCandidate* local,
                                      NiceCandidate* remote, gpointer data);
  static void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer data);
  static GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data);
  void recalculate_latency();

  EventPoster poster_;
  Configuration configuration_;
  GstSettings settings_;
  gst::ObjectPtr<GstElement> pipeline_;
  GstElement* webrtc_ = nullptr;  // owned by the pipeline
  // Null when webrtcbin gives no libnice agent; then there is no address restriction, no relay
  // wait and no selected-pair event.
  gst::GObjectPtr<NiceAgent> agent_;
  // Filled in configure_ice, before the signals are connected and the pipeline plays, and only
  // read after that, so it needs no lock.
  std::vector<boost::asio::ip::address> allowed_addresses_;
  gst::SignalConnections signals_;
  boost::asio::steady_timer liveness_timer_;
  // Ends the relay wait (see configure_ice).
  boost::asio::steady_timer relay_timer_;
  // When the peer was last heard, in now_ns() time. Shared, because the pad probe that writes it
  // may outlive this object.
  std::shared_ptr<std::atomic<std::int64_t>> last_incoming_ns_;
  // What the peer's description announces; shared with the data channels.
  std::shared_ptr<std::atomic<std::size_t>> peer_message_size_ =
      std::make_shared<std::atomic<std::size_t>>(max_message_size);
  // The peer's texts that hold a NUL, on their way to the data channels.
  std::shared_ptr<IncomingTexts> incoming_texts_ = std::make_shared<IncomingTexts>();
  // What the access units being built of all the peer's video tracks may hold together.
  std::shared_ptr<SharedBudget> unit_budget_ = make_access_unit_budget();

  // Guards the members from here to the end of the class, apart from their first filling in
  // start(), when no callback is connected yet.
  mutable std::mutex mutex_;
  bool closed_ = false;
  // Turns true with the first remote description that webrtcbin accepts and never goes back; until
  // then add_ice_candidate refuses candidates.
  bool remote_set_ = false;
  bool close_finished_ = false;
  // Closes that came while the first one ran: they return once it has finished.
  std::vector<std::shared_ptr<OneShot<bool>>> close_waiters_;
  // Set once by check_liveness and never cleared: from then on state reports from webrtcbin are
  // ignored, so a late "connected" cannot revive a connection already reported as failed. close()
  // still reports closed.
  bool liveness_failed_ = false;
  // While true, our TURN servers and the peer's relay candidates are held back.
  bool relay_held_ = false;
  bool relay_wait_started_ = false;
  std::vector<std::string> held_turn_servers_;
  std::vector<std::pair<guint, std::string>> held_relay_candidates_;
  // Limits the end-of-candidates event to one for each round of gathering.
  bool gathering_done_reported_ = false;
  PeerConnectionState state_ = PeerConnectionState::new_;
  // Media ids and ICE user fragments in m-line order: the entry at index 1 belongs to the second
  // m= section.
  SdpMediaIds local_ids_;
  SdpMediaIds remote_ids_;
  // These lists only grow. A track that has ended stays in its list, and close() goes through it
  // again.
  std::vector<std::shared_ptr<GstDataChannel>> channels_;
  std::vector<std::shared_ptr<GstLocalVideoTrack>> local_tracks_;
  std::vector<std::shared_ptr<GstRemoteTrack>> remote_tracks_;
};

// ---- set-up ----------------------------------------------------------------------

Status GstPeerConnection::start() {
  // A new GStreamer object has a floating reference; ref_sink turns it into one that pipeline_
  // owns. webrtcbin keeps its floating reference until gst_bin_add takes it, which is why webrtc_
  // is a plain pointer.
  pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipeline_ || !webrtc_) return fail("webrtcbin cannot be created");
  gst_bin_add(GST_BIN(pipeline_.get()), webrtc_);
  // With max-bundle all media and the data channels share one ICE transport. The relay policy
  // keeps host and reflexive candidates out altogether.
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE,
               "ice-transport-policy",
               configuration_.ice_transport_policy == IceTransportPolicy::relay
                   ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                   : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
               nullptr);
  // Has to come before connect_signals, which listens to the agent found here, and before PLAYING,
  // so that the address limits are in place before anything is gathered.
  configure_ice(webrtc_);

  gst::ObjectPtr<GstBus> bus(gst_element_get_bus(pipeline_.get()));
  // The handler runs directly on whichever thread posts a message, often a streaming thread, so it
  // must not block. It gets weak data: the bus belongs to the pipeline, which this object owns,
  // and a strong pointer would form a cycle that never ends.
  gst_bus_set_sync_handler(bus.get(), &on_bus_message, gst::new_weak_data(shared_from_this()),
                           &gst::free_weak_data<GstPeerConnection>);
  connect_signals();

  // Signals are connected by now, so no early element or state change is missed. An asynchronous
  // state change also counts as started; only an outright failure is an error.
  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return fail("the WebRTC pipeline does not start");
  }
  schedule_liveness_check();
  return {};
}

void GstPeerConnection::configure_ice(GstElement* webrtc) {
  const auto& engine = configuration_.setting_engine;
  const auto has = [&](NetworkType type) {
    return std::find(engine.network_types.begin(), engine.network_types.end(), type) !=
           engine.network_types.end();
  };
  // The agent has one switch for TCP, not one per address family, so either type turns it on for
  // both. UDP stays on whatever the engine lists.
  const bool tcp = has(NetworkType::tcp4) || has(NetworkType::tcp6);

  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  gst::ObjectPtr<GstWebRTCICE> ice_owned(ice);
  NiceAgent* agent = nullptr;
  if (ice) {
    g_object_set(ice, "ice-tcp", tcp, "ice-udp", TRUE, nullptr);
    g_object_get(ice, "agent", &agent, nullptr);
  }
  // g_object_get returned a reference of our own, and agent_ takes it over. A null agent is
  // handled below.
  agent_.reset(agent);
  if (agent_) {
    g_object_set(agent_.get(), "upnp", FALSE, "ice-tcp", tcp, "ice-udp", TRUE, nullptr);
    // Only these addresses are used for candidates and connectivity checks, so no
    // other address can reach the peer, not even as a peer-reflexive candidate.
    allowed_addresses_ = allowed_local_addresses(list_local_addresses(), engine);
    for (const auto& address : allowed_addresses_) {
      NiceAddress nice;
      nice_address_init(&nice);
      if (nice_address_set_from_string(&nice, address.to_string().c_str())) {
        nice_agent_add_local_address(agent_.get(), &nice);
      }
    }
    if (allowed_addresses_.empty()) {
      // libnice gathers on every interface when it is given none.
      logger()->warn("No local address passes the ICE policy: only relay candidates are used");
      g_object_set(agent_.get(), "force-relay", TRUE, nullptr);
    }
  } else {
    logger()->warn("webrtcbin has no libnice agent: local addresses cannot be restricted");
  }

  // libnice has no acceptance waits and nominates a relay pair as soon as its stopping
  // rule allows. So while a direct pair can still succeed, relay pairs are kept out of the
  // checks for the relay wait, counted from the moment the peer's description is set (when
  // checks can begin): only then are our TURN servers given to the agent, which gathers
  // their candidates at once, and the peer's relay candidates added. A direct pair that
  // succeeds meanwhile is nominated first and outranks every relay pair afterwards. A
  // peer-reflexive wait of 0 is libnice's own behaviour.
  const auto relay_wait = engine.relay_acceptance_wait.value_or(std::chrono::milliseconds(0));
  // Holding relays back makes sense only if a direct pair can win. An unset wait counts as 0 and
  // holds nothing. With no agent, no allowed address or a relay-only policy, waiting would merely
  // delay the connection. A wait of 2000 ms with an agent, one allowed address and the policy
  // "all" does hold them. Written without the lock because no callback is connected yet.
  relay_held_ = relay_wait.count() > 0 && agent_ && !allowed_addresses_.empty() &&
                configuration_.ice_transport_policy != IceTransportPolicy::relay;

  const WebrtcbinIceServers servers = to_webrtcbin_ice_servers(configuration_.ice_servers);
  if (servers.stun) g_object_set(webrtc, "stun-server", servers.stun->c_str(), nullptr);
  for (const auto& uri : servers.turn) {
    if (relay_held_) {
      held_turn_servers_.push_back(uri);
    } else {
      add_turn_server(uri);
    }
  }
  for (const auto& url : servers.skipped) logger()->info("ICE server URL {} is not used", url);
}

void GstPeerConnection::add_turn_server(const std::string& uri) {
  gboolean added = FALSE;
  // The signal answers through its last argument. A refused server is logged and skipped, so the
  // others still get their turn; the URI carries a user name and password, hence the redacted form
  // in the log.
  g_signal_emit_by_name(webrtc_, "add-turn-server", uri.c_str(), &added);
  if (!added) logger()->warn("TURN server {} was refused", redacted_url(uri));
}

void GstPeerConnection::start_relay_wait() {
  {
    std::lock_guard lock(mutex_);
    // Called after each remote description that is accepted, but the wait runs once: a
    // renegotiation neither restarts nor prolongs it.
    if (!relay_held_ || relay_wait_started_) return;
    relay_wait_started_ = true;
  }
  // An asio timer must not be used from two threads at once. Setting it on the strand keeps it
  // apart from the cancel in close(), which is posted to the same strand.
  asio::post(poster_.strand(), [self = shared_from_this()] {
    // The optional can be read without a test: relay_held_ is true only if the wait has a value
    // above 0. The timer's handler holds a weak pointer, so a pending wait does not keep a dropped
    // connection alive.
    self->relay_timer_.expires_after(*self->configuration_.setting_engine.relay_acceptance_wait);
    self->relay_timer_.async_wait([weak = std::weak_ptr(self)](boost::system::error_code ec) {
      if (ec) return;
      if (auto alive = weak.lock()) alive->release_relays();
    });
  });
}

void GstPeerConnection::release_relays() {
  std::vector<std::string> turn_servers;
  std::vector<std::pair<guint, std::string>> candidates;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // The flag falls in the same locked block that empties the lists. A candidate that
    // add_ice_candidate handles at this moment is either already in the list taken here or sees
    // the flag down and goes straight to webrtcbin; with two separate locks it could land in a
    // list nobody reads again. The signals are emitted after the lock is released, as their
    // callbacks may need it.
    relay_held_ = false;
    turn_servers.swap(held_turn_servers_);
    candidates.swap(held_relay_candidates_);
  }
  for (const auto& uri : turn_servers) add_turn_server(uri);
  for (const auto& [mline, line] : candidates) {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, line.c_str());
  }
}

void GstPeerConnection::connect_signals() {
  // Callbacks receive data that they must lock first, and they return at once if the connection is
  // gone. That matters because they run on threads of the stack, which do not wait for our
  // destructor.
  auto self = shared_from_this();
  signals_.connect(webrtc_, "on-ice-candidate", gst::callback(&on_ice_candidate), self);
  signals_.connect(webrtc_, "notify::connection-state", gst::callback(&on_connection_state_notify),
                   self);
  signals_.connect(webrtc_, "notify::ice-connection-state",
                   gst::callback(&on_ice_connection_state_notify), self);
  signals_.connect(webrtc_, "notify::signaling-state", gst::callback(&on_signaling_state_notify),
                   self);
  signals_.connect(webrtc_, "notify::ice-gathering-state",
                   gst::callback(&on_ice_gathering_state_notify), self);
  signals_.connect(webrtc_, "on-data-channel", gst::callback(&on_data_channel_signal), self);
  signals_.connect(webrtc_, "pad-added", gst::callback(&on_pad_added), self);
  signals_.connect(webrtc_, "pad-removed", gst::callback(&on_pad_removed), self);
  // Comes from libnice itself, as webrtcbin's signals here do not tell which pair was chosen.
  if (agent_) {
    signals_.connect(agent_.get(), "new-selected-pair-full",
                     gst::callback(&on_selected_pair_signal), self);
  }
  // The nicesrc and sctpdec elements are created deep inside webrtcbin while it runs, so they
  // cannot be looked up in start(). This signal reports each as it is added.
  signals_.connect(pipeline_.get(), "deep-element-added", gst::callback(&on_deep_element_added),
                   self);
}

// Handles messages on the posting thread and drops every one of them: nothing reads this bus, so
// messages left on it would pile up for the life of the pipeline.
GstBusSyncReply GstPeerConnection::on_bus_message(GstBus*, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
    // webrtcbin links the send path to its RTP session while the pipeline plays, after
    // the pipeline distributed its latency; until it is distributed again the session
    // cannot time the packets it sends. Not here: this may be a streaming thread.
    if (auto self = gst::lock<GstPeerConnection>(data)) {
      self->poster_.post([weak = std::weak_ptr(self)] {
        if (auto alive = weak.lock()) alive->recalculate_latency();
      });
    }
    return GST_BUS_DROP;
  }
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ||
      GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
    GError* raw = nullptr;
    gchar* debug = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      gst_message_parse_error(message, &raw, &debug);
    } else {
      gst_message_parse_warning(message, &raw, &debug);
    }
    gst::ErrorPtr error(raw);
    g_free(debug);  // may name addresses and URIs: not for our log
    // The SCTP elements fail when the association ends, as it does whenever the peer goes:
    // the connection's state tells that; their error is detail.
    const std::string_view source = GST_OBJECT_NAME(GST_MESSAGE_SRC(message));
    const bool association_end = source.starts_with("sctpenc") || source.starts_with("sctpdec");
    logger()->log(association_end ? spdlog::level::debug : spdlog::level::warn,
                  "WebRTC pipeline {} from {}: {}",
                  GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ? "error" : "warning", source,
                  error ? error->message : "?");
  }
  return GST_BUS_DROP;
}

void GstPeerConnection::recalculate_latency() {
  // After close() another thread is taking the pipeline to NULL, and a recalculation posted
  // earlier has nothing left to do.
  if (closed()) return;
  if (!gst_bin_recalculate_latency(GST_BIN(pipeline_.get()))) {
    logger()->debug("The WebRTC pipeline's latency cannot be configured yet");
  }
}

// ---- liveness --------------------------------------------------------------------

void GstPeerConnection::schedule_liveness_check() {
  // Each run arms the next one, and the chain ends when the timer is cancelled, the connection is
  // closed or the object is gone. Silence is therefore noticed up to one period late: if the
  // timeout were 10 s and the period 2 s, the failure would come after 10 to 12 s.
  liveness_timer_.expires_after(settings_.liveness_period);
  liveness_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      if (self->closed()) return;
      self->check_liveness();
      self->schedule_liveness_check();
    }
  });
}

void GstPeerConnection::check_liveness() {
  std::vector<std::shared_ptr<GstRemoteTrack>> remote_tracks;
  {
    std::lock_guard lock(mutex_);
    // Silence means something only while connected: earlier the peer may have nothing to send, and
    // after a failure or a close the outcome is settled.
    if (closed_ || liveness_failed_ || state_ != PeerConnectionState::connected) return;
    const auto silent = std::chrono::nanoseconds(now_ns() - last_incoming_ns_->load());
    // Silence equal to the timeout already counts as failure: with 10 s set, 9.9 s returns here
    // and 10.0 s goes on.
    if (silent < settings_.liveness_timeout) return;
    // Flag and state change together under the lock, so a state report from webrtcbin comes either
    // wholly before the failure or is dropped by report_state and report_ice_state.
    liveness_failed_ = true;
    state_ = PeerConnectionState::failed;
    // Copied so that report_ended() below runs without mutex_, which the stack's callbacks need as
    // well.
    remote_tracks = remote_tracks_;
  }
  logger()->warn("Nothing received from the peer for {} s: the connection has failed",
                 seconds(settings_.liveness_timeout));
  auto self = shared_from_this();
  poster_.post([self] { self->on_ice_connection_state_.invoke(IceConnectionState::failed); });
  poster_.post([self] { self->on_connection_state_.invoke(PeerConnectionState::failed); });
  // The failure is final and webrtcbin never removes the pads of a peer that went away:
  // the incoming tracks end here, so their readers are not left waiting.
  for (const auto& track : remote_tracks) track->report_ended();
}

void GstPeerConnection::on_deep_element_added(GstBin*, GstBin*, GstElement* element,
                                              gpointer data) {
  auto self = gst::lock<GstPeerConnection>(data);
  if (!self) return;
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory) return;
  if (std::string_view(GST_OBJECT_NAME(factory)) == "sctpdec") {
    self->incoming_texts_->watch(element);
    return;
  }
  if (std::string_view(GST_OBJECT_NAME(factory)) != "nicesrc") return;
  // Everything the peer sends but STUN comes out of nicesrc: DTLS, SRTP, SRTCP, SCTP.
  gst::ObjectPtr<GstPad> src(gst_element_get_static_pad(element, "src"));
  if (!src) return;
  using Cell = std::shared_ptr<std::atomic<std::int64_t>>;
  // The probe gets its own heap-allocated shared_ptr to the time cell. It can go on writing after
  // the connection is destroyed, and its destroy callback frees that copy when the probe is
  // removed.
  auto cell = std::make_unique<Cell>(self->last_incoming_ns_);
  handoff::handed_over(cell.get());
  // Both buffer types are needed: packets pushed as a list would pass a probe for single buffers
  // unseen, and a busy peer could look silent. The probe runs for each push on a streaming thread,
  // so it does no more than store the time and let the data through.
  gst_pad_add_probe(
      src.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      [](GstPad*, GstPadProbeInfo*, gpointer d) {
        handoff::Visit visit(d);
        (*static_cast<Cell*>(d))->store(now_ns());
        return GST_PAD_PROBE_OK;
      },
      cell.release(),
      [](gpointer d) {
        handoff::taken_over(d);
        std::unique_ptr<Cell> owned(static_cast<Cell*>(d));
      });
}

// ---- states ----------------------------------------------------------------------

void GstPeerConnection::report_state(PeerConnectionState state) {
  {
    std::lock_guard lock(mutex_);
    // Repeats are dropped because webrtcbin can notify twice with the same value. After a close or
    // a liveness failure the last state stays as it is.
    if (closed_ || liveness_failed_ || state == state_) return;
    // The count of silence starts at the moment of connecting. Otherwise a quiet stretch during
    // set-up would count, and the first liveness check could fail a connection that has just come
    // up.
    if (state == PeerConnectionState::connected) last_incoming_ns_->store(now_ns());
    state_ = state;
  }
  poster_.post([self = shared_from_this(), state] { self->on_connection_state_.invoke(state); });
}

// Unlike report_state, this keeps no last value, so a repeated ICE state is passed on as a repeat.
void GstPeerConnection::report_ice_state(IceConnectionState state) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || liveness_failed_) return;
  }
  poster_.post(
      [self = shared_from_this(), state] { self->on_ice_connection_state_.invoke(state); });
}

void GstPeerConnection::on_connection_state_notify(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto self = gst::lock<GstPeerConnection>(data);
  if (!self) return;
  // A notify signal says only that the property changed, so the value is read here. Two quick
  // changes may both read the later value; report_state then drops the second.
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  self->report_state(map_state(state));
}

void GstPeerConnection::on_ice_connection_state_notify(GstElement* webrtc, GParamSpec*,
                                                       gpointer data) {
  auto self = gst::lock<GstPeerConnection>(data);
  if (!self) return;
  GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "ice-connection-state", &state, nullptr);
  self->report_ice_state(map_ice_state(state));
}

void GstPeerConnection::on_signaling_state_notify(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto self = gst::lock<GstPeerConnection>(data);
  if (!self) return;
  GstWebRTCSignalingState raw = GST_WEBRTC_SIGNALING_STATE_STABLE;
  g_object_get(webrtc, "signaling-state", &raw, nullptr);
  const SignalingState state = map_signaling_state(raw);
  // Neither the closed flag nor a liveness failure filters this event. After close() it is the
  // shut poster that stops it.
  self->poster_.post([self, state] { self->on_signaling_state_.invoke(state); });
}

void GstPeerConnection::on_ice_gathering_state_notify(GstElement* webrtc, GParamSpec*,
                                                      gpointer data) {
  auto self = gst::lock<GstPeerConnection>(data);
  if (!self) return;
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  {
    std::lock_guard lock(self->mutex_);
    // A new round of gathering allows a new end event. For GATHERING, COMPLETE, COMPLETE the
    // handler is called once; for GATHERING, COMPLETE, GATHERING, COMPLETE it is called twice.
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING) self->gathering_done_reported_ = false;
    if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE || self->gathering_done_reported_) {
      return;
    }
    self->gathering_done_reported_ = true;
  }
  // An empty optional tells the handler that this round has no more candidates.
  self->poster_.post([self] { self->on_local_candidate_.invoke(std::nullopt); });
}

// ---- candidates ------------------------------------------------------------------

void GstPeerConnection::on_ice_candidate(GstElement*, guint mline, gchar* candidate,
                                         gpointer data) {
  if (auto self = gst::lock<GstPeerConnection>(data))
    self->handle_local_candidate(mline, candidate);
}

void GstPeerConnection::handle_local_candidate(guint mline, const gchar* raw) {
  if (!raw) return;
  std::string_view text(raw);
  // The line may come as an SDP attribute, "a=candidate:...", while the value passed on starts at
  // "candidate:". An empty line is not reported; the end of gathering has its own event.
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.empty()) return;
  const auto fields = read_candidate_line(text);
  // The agent only knows the allowed addresses; a host candidate on any other would
  // be a fault of the stack, and must still not reach the peer.
  if (fields && fields->type == "host") {
    boost::system::error_code ec;
    // Compared as addresses, not as text, so two spellings of one IPv6 address match. A name that
    // is no IP address sets ec, and the candidate is dropped.
    const auto address = boost::asio::ip::make_address(std::string(fields->address), ec);
    if (ec || std::find(allowed_addresses_.begin(), allowed_addresses_.end(), address) ==
                  allowed_addresses_.end()) {
      logger()->debug("Dropped a local candidate outside the ICE policy");
      return;
    }
  }
  IceCandidateInit init;
  init.candidate = std::string(text);
  init.sdp_mline_index = static_cast<std::uint16_t>(mline);
  {
    std::lock_guard lock(mutex_);
    // The ids were stored by set_local_description before webrtcbin saw the description. For an
    // m-line beyond the list the field stays unset, and the index alone tells where the candidate
    // belongs.
    if (mline < local_ids_.mids.size()) init.sdp_mid = local_ids_.mids[mline];
    if (mline < local_ids_.ufrags.size()) init.username_fragment = local_ids_.ufrags[mline];
  }
  poster_.post([self = shared_from_this(), init = std::move(init)]() mutable {
    self->on_local_candidate_.invoke(std::move(init));
  });
}

void GstPeerConnection::on_selected_pair_signal(NiceAgent*, guint, guint, NiceCandidate* local,
                                                NiceCandidate* remote, gpointer data) {
  auto self = gst::lock<GstPeerConnection>(data);
  if (!self || !local || !remote) return;
  CandidatePair pair{from_nice(local), from_nice(remote)};
  self->poster_.post([self, pair = std::move(pair)] { self->on_selected_pair_.invoke(pair); });
}

// ---- channels and tracks ---------------------------------------------------------

void GstPeerConnection::on_data_channel_signal(GstElement*, GstWebRTCDataChannel* channel,
                                               gpointer data) {
  auto self = gst::lock<GstPeerConnection>(data);
  if (!self || !channel) return;
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  auto wrapper = std::make_shared<GstDataChannel>(channel, gst::take_string(label), self->poster_,
                                                  self->peer_message_size_, self->incoming_texts_);
  {
    // The closed test and the insertion share one lock with the copy that close() makes. A channel
    // is thus either in that copy and gets closed, or is dropped here and never announced.
    std::lock_guard lock(self->mutex_);
    if (self->closed_) return;
    self->channels_.push_back(wrapper);
  }
  // The announcement is posted before the channel's own events can be: its handlers
  // are installed by the time its first message is delivered. webrtcbin emits the
  // channel's events on the thread that runs this, so none is missed in between.
  self->poster_.post([self, wrapper] { self->on_data_channel_.invoke(wrapper); });
  wrapper->start();
}

void GstPeerConnection::on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  auto self = gst::lock<GstPeerConnection>(data);
  // webrtcbin also adds sink pads, for the video we send; only source pads carry media from the
  // peer.
  if (!self || GST_PAD_DIRECTION(pad) != GST_PAD_SRC || self->closed()) return;
  auto track =
      GstRemoteTrack::create(self->pipeline_.get(), pad, self->poster_, self->unit_budget_);
  if (!track) {
    logger()->warn("An incoming track cannot be received: {}", track.error().text());
    return;
  }
  {
    std::lock_guard lock(self->mutex_);
    self->remote_tracks_.push_back(*track);
  }
  self->poster_.post([self, track = *track] { self->on_track_.invoke(track); });
}

void GstPeerConnection::on_pad_removed(GstElement*, GstPad* pad, gpointer data) {
  auto self = gst::lock<GstPeerConnection>(data);
  if (!self) return;
  std::vector<std::shared_ptr<GstRemoteTrack>> ended;
  {
    // The matching tracks are gathered under the lock and told after it. The pad serves only as an
    // identity to compare. A track may be told here as well as by check_liveness or close().
    std::lock_guard lock(self->mutex_);
    for (const auto& track : self->remote_tracks_) {
      if (track->pad() == pad) ended.push_back(track);
    }
  }
  for (const auto& track : ended) track->report_ended();
}

Result<std::shared_ptr<LocalVideoTrack>> GstPeerConnection::add_video_track(
    const VideoTrackInit& init) {
  if (closed()) return fail("the peer connection is closed");
  auto track = GstLocalVideoTrack::create(pipeline_.get(), webrtc_, init, poster_);
  if (!track) return fail(track.error());
  // Locked only for the list: creating the track works on the live pipeline, whose callbacks take
  // mutex_ too. The order of insertion is the order in which create_offer lists the track ids.
  std::lock_guard lock(mutex_);
  local_tracks_.push_back(*track);
  return std::shared_ptr<LocalVideoTrack>(*track);
}

Result<std::shared_ptr<DataChannel>> GstPeerConnection::create_data_channel(
    const std::string& label) {
  if (closed()) return fail("the peer connection is closed");
  GstWebRTCDataChannel* raw = nullptr;
  // The null stands for the options, which leaves the channel with the WebRTC defaults: ordered
  // and reliable. The reference returned in raw is ours, and channel takes it over.
  g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &raw);
  if (!raw) return fail(fmt::format("data channel {} cannot be created", label));
  gst::GObjectPtr<GstWebRTCDataChannel> channel(raw);
  auto wrapper =
      GstDataChannel::create(channel.get(), poster_, peer_message_size_, incoming_texts_);
  std::lock_guard lock(mutex_);
  channels_.push_back(wrapper);
  return std::shared_ptr<DataChannel>(wrapper);
}

// ---- signaling -------------------------------------------------------------------

template <class T>
asio::awaitable<T> GstPeerConnection::call_with_promise(
    std::string_view what, const std::function<void(GstPromise*)>& emit,
    std::function<T(const GstStructure*, GstPromiseResult)> parse) {
  // Turns a GstPromise into an awaitable result: the reply is parsed on the thread that settles
  // the promise and resolves the OneShot, which wakes the coroutine on the strand. The parse
  // functions therefore capture nothing of the connection. Because emit is taken by reference,
  // callers have to await this in the same expression that builds the lambda, as the calls below
  // do.
  auto shot = std::make_shared<OneShot<T>>(poster_.strand());
  // Armed before anything is emitted, so a promise that the stack never settles still ends the
  // wait, with an error such as "creating the offer did not finish within 10 s" for a timeout of
  // 10 s.
  shot->arm(settings_.operation_timeout,
            T(fail(fmt::format("{} did not finish within {} s", what,
                               seconds(settings_.operation_timeout)))));
  // The promise may be settled, and is freed, on a thread of the stack, perhaps after the
  // runtime is gone: it reaches the reply only while we wait.
  DetachedAccess<OneShot<T>> access(poster_.strand(), shot);
  ReleaseOnExit<OneShot<T>> stop_replying(access);
  struct Context {
    DetachedAccess<OneShot<T>> access;
    std::function<T(const GstStructure*, GstPromiseResult)> parse;
  };
  // Lives on the heap and belongs to the promise, whose destroy callback frees it. It cannot sit
  // in the coroutine frame, which is gone after a timeout while the promise may still be pending.
  auto context = std::make_unique<Context>(Context{access, std::move(parse)});
  handoff::handed_over(context.get());
  gst::PromisePtr promise(gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer d) {
        handoff::Visit visit(d);
        auto* ctx = static_cast<Context*>(d);
        // The promise is settled when this runs, so the wait returns at once.
        const GstPromiseResult result = gst_promise_wait(p);
        // An interrupted or expired promise has no reply, so parse gets null and has to cope with
        // it.
        const GstStructure* reply =
            result == GST_PROMISE_RESULT_REPLIED ? gst_promise_get_reply(p) : nullptr;
        ctx->access.visit([&](OneShot<T>& waiting) { waiting.resolve(ctx->parse(reply, result)); });
      },
      context.release(),
      [](gpointer d) {
        handoff::taken_over(d);
        std::unique_ptr<Context> owned(static_cast<Context*>(d));
      }));
  emit(promise.get());
  // Our reference goes before the wait. The stack holds its own for as long as it needs the
  // promise, so the context is freed once the stack is done and not when this coroutine ends.
  promise.reset();
  co_return co_await shot->wait();
}

asio::awaitable<Result<SessionDescription>> GstPeerConnection::create_offer() {
  if (closed()) co_return fail("the peer connection is closed");
  std::vector<TrackIds> ids;
  {
    std::lock_guard lock(mutex_);
    // Copied before the first suspension, because the lock must not be held across a co_await.
    for (const auto& track : local_tracks_) ids.push_back({track->track_id(), track->stream_id()});
  }
  auto offer = co_await call_with_promise<Result<SessionDescription>>(
      "creating the offer",
      [this](GstPromise* p) { g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p); },
      [](const GstStructure* reply, GstPromiseResult) -> Result<SessionDescription> {
        GstWebRTCSessionDescription* desc = nullptr;
        // The structure keeps its own description and desc is a copy, which has to be freed below.
        if (!reply || !gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc,
                                         nullptr)) {
          return fail(reply_error(reply, "creating the offer"));
        }
        // The offer announces the message size that we accept from the peer. set_local_description
        // later gives webrtcbin another value, and local_description() puts this one back.
        set_max_message_size(desc, received_message_size);
        SessionDescription out = from_webrtcbin_description(desc);
        gst_webrtc_session_description_free(desc);
        return out;
      });
  // The peer sees the track and stream ids we chose, not webrtcbin's own.
  if (offer && !ids.empty()) offer->sdp = set_video_msids(offer->sdp, ids);
  co_return offer;
}

asio::awaitable<Result<SessionDescription>> GstPeerConnection::create_answer() {
  if (closed()) co_return fail("the peer connection is closed");
  co_return co_await call_with_promise<Result<SessionDescription>>(
      "creating the answer",
      [this](GstPromise* p) { g_signal_emit_by_name(webrtc_, "create-answer", nullptr, p); },
      [](const GstStructure* reply, GstPromiseResult) -> Result<SessionDescription> {
        GstWebRTCSessionDescription* desc = nullptr;
        if (!reply || !gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                                         &desc, nullptr)) {
          return fail(reply_error(reply, "creating the answer"));
        }
        // As in create_offer, this is the limit the peer reads for what it may send to us.
        set_max_message_size(desc, received_message_size);
        SessionDescription out = from_webrtcbin_description(desc);
        gst_webrtc_session_description_free(desc);
        return out;
      });
}

asio::awaitable<Status> GstPeerConnection::set_local_description(SessionDescription description) {
  if (closed()) co_return fail("the peer connection is closed");
  // Both the ids and the description are read before anything changes, so a text that does not
  // parse leaves the connection as it was.
  auto ids = read_media_ids(description.sdp);
  if (!ids) co_return fail(ids.error());
  auto desc = to_webrtcbin_description(description);
  if (!desc) co_return fail(desc.error());
  {
    // Known before the first candidate can be reported.
    std::lock_guard lock(mutex_);
    local_ids_ = std::move(*ids);
  }
  GstWebRTCSessionDescription* raw = *desc;
  set_max_message_size(raw, max_message_size);
  auto result = co_await call_with_promise<Status>(
      "setting the local description",
      [this, raw](GstPromise* p) {
        g_signal_emit_by_name(webrtc_, "set-local-description", raw, p);
      },
      [](const GstStructure* reply, GstPromiseResult outcome) -> Status {
        if (outcome != GST_PROMISE_RESULT_REPLIED) {
          return fail("setting the local description was interrupted");
        }
        // Success comes as a reply without an error field, often with no structure at all; so a
        // null reply is an error only if the promise was not replied to, which the test above has
        // settled.
        if (reply && gst_structure_has_field(reply, "error")) {
          return fail(reply_error(reply, "setting the local description"));
        }
        return {};
      });
  // to_webrtcbin_description gave us this description, and it is freed after the call on success
  // and on failure alike. It must not go earlier, because the emit lambda uses the raw pointer.
  gst_webrtc_session_description_free(raw);
  co_return result;
}

asio::awaitable<Status> GstPeerConnection::set_remote_description(SessionDescription description) {
  if (closed()) co_return fail("the peer connection is closed");
  auto ids = read_media_ids(description.sdp);
  if (!ids) co_return fail(ids.error());
  auto desc = to_webrtcbin_description(description);
  if (!desc) co_return fail(desc.error());
  GstWebRTCSessionDescription* raw = *desc;
  // webrtcbin caps our sends by this description's size; our channels hold them to what
  // the peer announced instead (see peer_max_message_size).
  set_max_message_size(raw, max_message_size);
  auto result = co_await call_with_promise<Status>(
      "setting the remote description",
      [this, raw](GstPromise* p) {
        g_signal_emit_by_name(webrtc_, "set-remote-description", raw, p);
      },
      [](const GstStructure* reply, GstPromiseResult outcome) -> Status {
        if (outcome != GST_PROMISE_RESULT_REPLIED) {
          return fail("setting the remote description was interrupted");
        }
        if (reply && gst_structure_has_field(reply, "error")) {
          return fail(reply_error(reply, "setting the remote description"));
        }
        return {};
      });
  gst_webrtc_session_description_free(raw);
  // A description that webrtcbin rejects changes nothing here: the earlier ids, the peer's size
  // limit and remote_set_ stay. The limit is read from the original text, as the copy in raw had
  // its size replaced above.
  if (result) {
    peer_message_size_->store(peer_max_message_size(description.sdp));
    {
      std::lock_guard lock(mutex_);
      remote_ids_ = std::move(*ids);
      remote_set_ = true;
    }
    // Called outside the locked block because it takes mutex_ itself.
    start_relay_wait();
  }
  co_return result;
}

asio::awaitable<Status> GstPeerConnection::add_ice_candidate(IceCandidateInit candidate) {
  std::optional<guint> mline;
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return fail("the peer connection is closed");
    if (!remote_set_) co_return fail("remote description is not set");
    if (candidate.sdp_mline_index) {
      mline = *candidate.sdp_mline_index;
    } else if (candidate.sdp_mid) {
      const auto& mids = remote_ids_.mids;
      for (std::size_t i = 0; i < mids.size(); ++i) {
        if (mids[i] == candidate.sdp_mid) {
          mline = static_cast<guint>(i);
          break;
        }
      }
      if (!mline) co_return fail(fmt::format("no media with mid {}", *candidate.sdp_mid));
    }
  }
  std::string_view text = candidate.candidate;
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.empty()) co_return Status{};  // the end of the peer's candidates
  if (!text.starts_with("candidate:")) co_return fail("the ICE candidate cannot be read");
  if (!mline) co_return fail("the ICE candidate names neither a mid nor an m-line index");
  std::string line(text);
  if (is_relay_candidate(line)) {
    std::lock_guard lock(mutex_);
    if (relay_held_) {
      // Bounded as libnice bounds the peer's candidates (it drops the ones beyond).
      if (held_relay_candidates_.size() < NICE_AGENT_MAX_REMOTE_CANDIDATES) {
        // Beyond the limit the candidate is dropped, yet the caller still gets success, just as
        // for one that is held.
        held_relay_candidates_.emplace_back(*mline, std::move(line));
      }
      co_return Status{};
    }
  }
  // The signal gives no answer, so success means that the line was handed to webrtcbin, not that
  // the candidate is usable.
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", *mline, line.c_str());
  co_return Status{};
}

std::optional<SessionDescription> GstPeerConnection::local_description() const {
  if (closed()) return std::nullopt;
  // The pending description comes first: during a negotiation it is the newer one, and once that
  // is complete it is gone and the current one holds. With neither set the result is empty.
  for (const char* property : {"pending-local-description", "current-local-description"}) {
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc_, property, &desc, nullptr);
    if (desc) {
      // webrtcbin was given max_message_size in set_local_description. Callers should see the size
      // that our offer or answer announced, so it is restored in this copy.
      set_max_message_size(desc, received_message_size);
      SessionDescription out = from_webrtcbin_description(desc);
      gst_webrtc_session_description_free(desc);
      return out;
    }
  }
  return std::nullopt;
}

bool GstPeerConnection::has_remote_description() const {
  std::lock_guard lock(mutex_);
  return remote_set_;
}

PeerConnectionState GstPeerConnection::connection_state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

asio::awaitable<Result<StatsReport>> GstPeerConnection::get_stats() {
  if (closed()) co_return fail("the peer connection is closed");
  co_return co_await call_with_promise<Result<StatsReport>>(
      "reading the statistics",
      [this](GstPromise* p) { g_signal_emit_by_name(webrtc_, "get-stats", nullptr, p); },
      [](const GstStructure* reply, GstPromiseResult result) -> Result<StatsReport> {
        if (result != GST_PROMISE_RESULT_REPLIED || !reply) {
          return fail("reading the statistics failed");
        }
        return parse_webrtcbin_stats(reply);
      });
}

// ---- close -----------------------------------------------------------------------

asio::awaitable<void> GstPeerConnection::close() {
  bool first = false;
  bool report_closed = false;
  std::vector<std::shared_ptr<GstDataChannel>> channels;
  std::vector<std::shared_ptr<GstLocalVideoTrack>> local_tracks;
  std::vector<std::shared_ptr<GstRemoteTrack>> remote_tracks;
  std::shared_ptr<OneShot<bool>> first_finished;
  {
    std::lock_guard lock(mutex_);
    // Exactly one call finds closed_ false and does the work. A call that comes while it runs
    // registers a waiter; one that comes after close_finished_ is set goes on to the barrier
    // directly.
    first = !closed_;
    closed_ = true;
    if (!first && !close_finished_) {
      first_finished = std::make_shared<OneShot<bool>>(poster_.strand());
      close_waiters_.push_back(first_finished);
    }
    if (first) {
      // webrtcbin may have reported closed already, and then the closed events are not sent a
      // second time.
      report_closed = state_ != PeerConnectionState::closed;
      state_ = PeerConnectionState::closed;
      channels = channels_;
      local_tracks = local_tracks_;
      remote_tracks = remote_tracks_;
    }
  }
  if (first) {
    auto self = shared_from_this();
    if (report_closed) {
      poster_.post([self] { self->on_ice_connection_state_.invoke(IceConnectionState::closed); });
      poster_.post([self] { self->on_connection_state_.invoke(PeerConnectionState::closed); });
      poster_.post([self] { self->on_signaling_state_.invoke(SignalingState::closed); });
    }
    for (const auto& channel : channels) channel->connection_closing();
    for (const auto& track : local_tracks) track->connection_closing();
    for (const auto& track : remote_tracks) track->report_ended();
    // Stack events from here on are dropped; the reports above still arrive.
    poster_.shut();
    signals_.disconnect_all();
    // Posted because the timers belong to the strand. Cancelling gives their handlers an error
    // code, on which they return without arming again.
    asio::post(poster_.strand(), [self] {
      self->liveness_timer_.cancel();
      self->relay_timer_.cancel();
    });

    auto stopped = std::make_shared<OneShot<bool>>(poster_.strand());
    // If the pipeline does not stop in time, the wait yields false and close() goes on, so a stuck
    // stack cannot block the caller for ever.
    stopped->arm(settings_.close_timeout, false);
    // The reply holds a strand of the runtime: the thread may give it only while we wait,
    // never after the runtime is gone.
    DetachedAccess<OneShot<bool>> reply(poster_.strand(), stopped);
    ReleaseOnExit<OneShot<bool>> stop_replying(reply);
    // Stopping webrtcbin waits for its threads, so it never runs on a thread of the
    // runtime or of the stack.
    std::thread([pipeline = gst::ref(pipeline_.get()), reply]() mutable {
      gst_element_set_state(pipeline.get(), GST_STATE_NULL);
      // The thread's reference goes before the reply, so its share in the pipeline has ended by
      // the time close() continues.
      pipeline.reset();
      reply.visit([](OneShot<bool>& s) { s.resolve(true); });
    }).detach();
    // After a timeout the detached thread still holds its reference to the pipeline and finishes
    // later; its reply then finds nobody waiting.
    if (!co_await stopped->wait()) {
      logger()->warn("The WebRTC pipeline did not stop within {} s; it is left to finish alone",
                     seconds(settings_.close_timeout));
    }
  }
  // A later close returns when the first has: no handler runs after either.
  if (first_finished) co_await first_finished->wait();
  // Every event posted before the shut has run once this barrier passes.
  co_await asio::post(poster_.strand(), asio::use_awaitable);
  if (first) {
    // Only after the barrier: a queued event looks up its handler when it runs, so clearing sooner
    // would lose the closed reports posted above. Dropping the handlers also releases whatever
    // they captured, which may include this connection.
    clear_handlers();
    for (const auto& channel : channels) channel->clear_handlers();
    for (const auto& track : local_tracks) track->clear_handlers();
    for (const auto& track : remote_tracks) track->clear_handlers();
    std::vector<std::shared_ptr<OneShot<bool>>> waiters;
    {
      std::lock_guard lock(mutex_);
      // Set in the same locked block that takes the waiters. A concurrent close() has either
      // registered by now and is resolved below, or sees the flag and does not wait, so none is
      // left hanging.
      close_finished_ = true;
      waiters.swap(close_waiters_);
    }
    for (const auto& waiter : waiters) waiter->resolve(true);
  }
}

}  // namespace

Result<std::shared_ptr<PeerConnection>> create_gst_peer_connection(
    boost::asio::any_io_executor executor, Configuration configuration, GstSettings settings) {
  if (auto ready = initialise_gstreamer(); !ready) return fail(ready.error());
  auto connection =
      std::make_shared<GstPeerConnection>(std::move(executor), std::move(configuration), settings);
  // If start() fails, the only shared pointer ends here, and the destructor shuts the poster,
  // disconnects the signals and stops whatever part of the pipeline was built.
  if (auto started = connection->start(); !started) return fail(started.error());
  return std::shared_ptr<PeerConnection>(connection);
}

}  // namespace kav::rtc
