/*
 * Simulates a peer connection with its data channels and tracks in memory, so that handlers can be
 * driven without a network. State changes take effect at once under the object's own mutex, while
 * the matching handler is invoked later from a posted task, whose shared_ptr keeps the object
 * alive until then. Two connections joined by link() establish themselves once both hold a local
 * and a remote description, and channels and video tracks then get counterparts on the other end.
 * After that a send, a sample, a keyframe request or a close on one end is reported on the other.
 * An unlinked connection can be driven by hand through the emit methods.
 */
#include "rtc/fake_peer_connection.h"

#include <fmt/format.h>
#include <boost/asio/use_awaitable.hpp>

namespace kav::rtc {

namespace {

// Linking and establishing touch two fakes at once; one lock for all of them keeps
// that free of lock-order problems.
std::mutex& link_mutex() {
  // Lock order: this lock first, then one connection's mutex_ at a time. Code that holds a
  // connection's mutex_ must not ask for this lock, or it can deadlock with maybe_establish. It is
  // not recursive, so establish_with and announce_channel_to_peer rely on the caller's hold and do
  // not take it again.
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// ---- FakeDataChannel -------------------------------------------------------------

FakeDataChannel::FakeDataChannel(std::string label, EventPoster poster)
    : label_(std::move(label)), poster_(std::move(poster)) {}

DataChannelState FakeDataChannel::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// A refused text is neither recorded nor delivered. Without a living peer an accepted text is
// still recorded and the send succeeds, so an unlinked channel can be checked through sent().
Status FakeDataChannel::send(std::string_view text) {
  std::shared_ptr<FakeDataChannel> peer;
  {
    std::lock_guard lock(mutex_);
    // The scripted error comes before the state check, so it is returned even when the channel is
    // not open.
    if (send_error_) return fail(*send_error_);
    if (state_ != DataChannelState::open) return fail("data channel is not open");
    if (auto size = check_message_size(text.size()); !size) return size;
    if (auto whole = check_no_nul(text); !whole) return whole;
    sent_.emplace_back(text);
    peer = peer_.lock();
  }
  // The peer is called after this channel's lock is released, so two ends sending to each other
  // never wait on each other's mutex.
  if (peer) peer->emit_message({std::string(text), false});
  return {};
}

std::uint64_t FakeDataChannel::buffered_amount() const {
  std::lock_guard lock(mutex_);
  return buffered_amount_;
}

void FakeDataChannel::set_buffered_amount_low_threshold(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  low_threshold_ = bytes;
}

void FakeDataChannel::close() {
  std::shared_ptr<FakeDataChannel> peer;
  {
    std::lock_guard lock(mutex_);
    if (state_ == DataChannelState::closed) return;
    peer = peer_.lock();
  }
  emit_close();
  // The peer gets emit_close and not close: its close() would find this channel through its own
  // link and report the close here a second time.
  if (peer) peer->emit_close();
}

std::vector<std::string> FakeDataChannel::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::uint64_t FakeDataChannel::buffered_amount_low_threshold() const {
  std::lock_guard lock(mutex_);
  return low_threshold_;
}

// Changes the figure alone. It is not compared with the threshold, so a test calls
// emit_buffered_amount_low itself to run that handler, and send does not add to the figure either.
void FakeDataChannel::set_buffered_amount(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  buffered_amount_ = bytes;
}

// The error stays in force for every later send until this is called with nullopt, unlike
// fail_next, whose error is used up by one call.
void FakeDataChannel::fail_sends(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  send_error_ = std::move(error);
}

void FakeDataChannel::emit_open() {
  {
    std::lock_guard lock(mutex_);
    state_ = DataChannelState::open;
  }
  // shared_from_this needs the channel to be owned by a shared_ptr already, so channels are made
  // with make_shared and never on the stack.
  poster_.post([self = shared_from_this()] { self->on_open_.invoke(); });
}

void FakeDataChannel::emit_close() {
  {
    std::lock_guard lock(mutex_);
    state_ = DataChannelState::closed;
  }
  poster_.post([self = shared_from_this()] { self->on_close_.invoke(); });
}

void FakeDataChannel::emit_error(Error error) {
  poster_.post(
      [self = shared_from_this(), error = std::move(error)] { self->on_error_.invoke(error); });
}

void FakeDataChannel::emit_message(DataChannelMessage message) {
  poster_.post([self = shared_from_this(), message = std::move(message)]() mutable {
    self->on_message_.invoke(std::move(message));
  });
}

void FakeDataChannel::emit_buffered_amount_low() {
  poster_.post([self = shared_from_this()] { self->on_buffered_amount_low_.invoke(); });
}

// Sets one direction only; a pair needs the call on both ends. The link is weak, so linked
// channels do not keep each other alive.
void FakeDataChannel::link_to(const std::shared_ptr<FakeDataChannel>& peer) {
  std::lock_guard lock(mutex_);
  peer_ = peer;
}

// ---- tracks ----------------------------------------------------------------------

FakeLocalVideoTrack::FakeLocalVideoTrack(VideoTrackInit init, EventPoster poster)
    : init_(std::move(init)), poster_(std::move(poster)) {}

// Records the sample and, when a remote track is linked, reports it there as one RTP packet and
// one access unit, whatever its size. A 3000-byte unit gives a single packet of size 3000.
Status FakeLocalVideoTrack::write_sample(std::span<const std::uint8_t> access_unit,
                                         std::chrono::nanoseconds duration) {
  std::shared_ptr<FakeRemoteTrack> remote;
  std::uint16_t sequence = 0;
  {
    std::lock_guard lock(mutex_);
    if (write_error_) return fail(*write_error_);
    samples_.push_back({{access_unit.begin(), access_unit.end()}, duration});
    remote = remote_.lock();
    // Advances for each accepted sample, linked or not, but not for one refused by a scripted
    // error. The number handed on has 16 bits, so 65535 is followed by 0.
    sequence = next_sequence_++;
  }
  if (remote) {
    remote->emit_rtp_packet({sequence, access_unit.size()});
    remote->emit_access_unit({{access_unit.begin(), access_unit.end()}, false});
  }
  return {};
}

std::vector<FakeLocalVideoTrack::Sample> FakeLocalVideoTrack::samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

void FakeLocalVideoTrack::emit_keyframe_request(KeyframeRequest kind) {
  poster_.post([self = shared_from_this(), kind] { self->on_keyframe_request_.invoke(kind); });
}

void FakeLocalVideoTrack::fail_writes(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  write_error_ = std::move(error);
}

void FakeLocalVideoTrack::link_to(const std::shared_ptr<FakeRemoteTrack>& remote) {
  std::lock_guard lock(mutex_);
  remote_ = remote;
}

FakeRemoteTrack::FakeRemoteTrack(TrackKind kind, std::uint32_t ssrc, EventPoster poster)
    : kind_(kind), ssrc_(ssrc), poster_(std::move(poster)) {}

// The request is recorded here and passed to the linked local track, whose keyframe handler then
// runs through that track's own poster. After the end of the track it is neither recorded nor
// passed on.
Status FakeRemoteTrack::request_keyframe(KeyframeRequest kind) {
  std::shared_ptr<FakeLocalVideoTrack> local;
  {
    std::lock_guard lock(mutex_);
    if (ended_) return fail("track has ended");
    keyframe_requests_.push_back(kind);
    local = local_.lock();
  }
  if (local) local->emit_keyframe_request(kind);
  return {};
}

std::vector<KeyframeRequest> FakeRemoteTrack::keyframe_requests() const {
  std::lock_guard lock(mutex_);
  return keyframe_requests_;
}

void FakeRemoteTrack::emit_rtp_packet(RtpPacketInfo packet) {
  poster_.post([self = shared_from_this(), packet] { self->on_rtp_packet_.invoke(packet); });
}

void FakeRemoteTrack::emit_access_unit(AccessUnit unit) {
  poster_.post([self = shared_from_this(), unit = std::move(unit)]() mutable {
    self->on_access_unit_.invoke(std::move(unit));
  });
}

void FakeRemoteTrack::emit_ended() {
  {
    std::lock_guard lock(mutex_);
    // The end is reported once. Closing either connection of a linked pair ends the tracks of
    // both, so a second close comes through here again.
    if (ended_) return;
    ended_ = true;
  }
  poster_.post([self = shared_from_this()] { self->on_ended_.invoke(); });
}

void FakeRemoteTrack::link_to(const std::shared_ptr<FakeLocalVideoTrack>& local) {
  std::lock_guard lock(mutex_);
  local_ = local;
}

// ---- FakePeerConnection ----------------------------------------------------------

std::shared_ptr<FakePeerConnection> FakePeerConnection::create(asio::any_io_executor executor,
                                                               Configuration configuration) {
  return std::make_shared<FakePeerConnection>(std::move(executor), std::move(configuration));
}

FakePeerConnection::FakePeerConnection(asio::any_io_executor executor, Configuration configuration)
    : poster_(std::move(executor)), configuration_(std::move(configuration)) {
  // The defaults agree with each other: the gathered host candidate has the same address and port
  // as the first side of the selected pair.
  gathered_.push_back({"candidate:1 1 udp 2122252543 10.0.0.1 50000 typ host", "0", 0, "fake"});
  selected_pair_ = {{"udp", CandidateType::host, "10.0.0.1", 50000},
                    {"udp", CandidateType::host, "10.0.0.2", 50001}};
}

// Joins the two ends weakly and starts nothing by itself. Establishing is tried when a description
// is set, so link the ends before the last description is applied.
void FakePeerConnection::link(const std::shared_ptr<FakePeerConnection>& a,
                              const std::shared_ptr<FakePeerConnection>& b) {
  std::lock_guard link_lock(link_mutex());
  {
    std::lock_guard lock(a->mutex_);
    a->peer_ = b;
  }
  std::lock_guard lock(b->mutex_);
  b->peer_ = a;
}

// Hands out the error scripted for this operation and forgets it, so the call after that goes
// through normally. It locks mutex_ itself, so callers use it before taking their own lock.
std::optional<Error> FakePeerConnection::take_failure(FakeOperation operation) {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(operation);
  if (it == failures_.end()) return std::nullopt;
  Error error = std::move(it->second);
  failures_.erase(it);
  return error;
}

// Tracks are paired with the peer while the connection is being established. One added later is
// recorded but gets no remote counterpart.
Result<std::shared_ptr<LocalVideoTrack>> FakePeerConnection::add_video_track(
    const VideoTrackInit& init) {
  if (auto error = take_failure(FakeOperation::add_video_track)) return fail(*error);
  auto track = std::make_shared<FakeLocalVideoTrack>(init, poster_);
  std::lock_guard lock(mutex_);
  if (closed_) return fail("peer connection is closed");
  video_tracks_.push_back(track);
  return track;
}

Result<std::shared_ptr<DataChannel>> FakePeerConnection::create_data_channel(
    const std::string& label) {
  if (auto error = take_failure(FakeOperation::create_data_channel)) return fail(*error);
  auto channel = std::make_shared<FakeDataChannel>(label, poster_);
  bool announce = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("peer connection is closed");
    data_channels_.push_back(channel);
    // Before establishing, the channel just waits in data_channels_ for establish_with to announce
    // it. Afterwards it has to be announced from here.
    announce = established_;
  }
  if (announce) {
    // Taken only after mutex_ is released, since maybe_establish locks the two in the opposite
    // order: link lock first, then mutex_.
    std::lock_guard link_lock(link_mutex());
    announce_channel_to_peer(channel);
  }
  return channel;
}

// Call with mutex_ held, as it reads the track and channel lists without locking. The text is a
// stub that shows what was added: a track "t" in stream "s" gives a video section with "a=msid:s
// t".
std::string FakePeerConnection::make_sdp(SdpType type) const {
  std::string sdp =
      fmt::format("v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=fake {}\r\nt=0 0\r\n", to_string(type));
  for (const auto& track : video_tracks_) {
    sdp += fmt::format("m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=msid:{} {}\r\n",
                       track->init().stream_id, track->init().track_id);
  }
  // One section stands for any number of channels. Channels announced by the peer are kept in
  // another list and do not count, so an end that created none leaves the section out.
  if (!data_channels_.empty()) sdp += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  return sdp;
}

asio::awaitable<Result<SessionDescription>> FakePeerConnection::create_offer() {
  // A scripted failure is used up even if the connection is already closed, as it is looked at
  // first.
  if (auto error = take_failure(FakeOperation::create_offer)) co_return fail(*error);
  std::lock_guard lock(mutex_);
  if (closed_) co_return fail("peer connection is closed");
  co_return SessionDescription{SdpType::offer, make_sdp(SdpType::offer)};
}

asio::awaitable<Result<SessionDescription>> FakePeerConnection::create_answer() {
  if (auto error = take_failure(FakeOperation::create_answer)) co_return fail(*error);
  std::lock_guard lock(mutex_);
  if (closed_) co_return fail("peer connection is closed");
  if (signaling_state_ != SignalingState::have_remote_offer) {
    co_return fail("cannot create an answer without a remote offer");
  }
  co_return SessionDescription{SdpType::answer, make_sdp(SdpType::answer)};
}

// Call with mutex_ held. Posting under the same lock keeps the reports in the order in which the
// states changed.
void FakePeerConnection::set_signaling_state(SignalingState state) {
  signaling_state_ = state;
  poster_.post([self = shared_from_this(), state] { self->on_signaling_state_.invoke(state); });
}

// Checks the signaling state, stores the description, reports candidates the first time and then
// tries to establish. In a linked exchange the caller's offer gives have_local_offer, the callee's
// answer gives stable there, and the caller's remote answer is the last of the four descriptions,
// so that call establishes both ends.
asio::awaitable<Status> FakePeerConnection::set_local_description(SessionDescription description) {
  if (auto error = take_failure(FakeOperation::set_local_description)) co_return fail(*error);
  std::vector<IceCandidateInit> to_report;
  bool report = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return fail("peer connection is closed");
    switch (description.type) {
      case SdpType::offer:
        if (signaling_state_ != SignalingState::stable &&
            signaling_state_ != SignalingState::have_local_offer) {
          co_return fail("invalid signaling state for a local offer");
        }
        set_signaling_state(SignalingState::have_local_offer);
        break;
      case SdpType::answer:
      case SdpType::pranswer:
        if (signaling_state_ != SignalingState::have_remote_offer &&
            signaling_state_ != SignalingState::have_local_pranswer) {
          co_return fail("invalid signaling state for a local answer");
        }
        set_signaling_state(description.type == SdpType::answer
                                ? SignalingState::stable
                                : SignalingState::have_local_pranswer);
        break;
      case SdpType::rollback:
        // A rollback changes the signaling state and returns here: no description is stored or
        // removed, no candidates are reported and no establishing is tried.
        set_signaling_state(SignalingState::stable);
        co_return Status{};
    }
    local_description_ = description;
    // Candidates are reported once per connection, with the first description that is stored; a
    // new offer later does not repeat them.
    if (!gathering_reported_) {
      gathering_reported_ = true;
      report = true;
      to_report = gathered_;
    }
  }
  if (report) {
    for (auto& candidate : to_report) emit_local_candidate(std::move(candidate));
    // An empty candidate marks the end of gathering and must come last. With the default single
    // candidate the handler runs twice: once with it, once with nullopt.
    emit_local_candidate(std::nullopt);
  }
  maybe_establish();
  co_return Status{};
}

asio::awaitable<Status> FakePeerConnection::set_remote_description(SessionDescription description) {
  if (auto error = take_failure(FakeOperation::set_remote_description)) co_return fail(*error);
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return fail("peer connection is closed");
    switch (description.type) {
      case SdpType::offer:
        if (signaling_state_ != SignalingState::stable &&
            signaling_state_ != SignalingState::have_remote_offer) {
          co_return fail("invalid signaling state for a remote offer");
        }
        set_signaling_state(SignalingState::have_remote_offer);
        break;
      case SdpType::answer:
      case SdpType::pranswer:
        if (signaling_state_ != SignalingState::have_local_offer &&
            signaling_state_ != SignalingState::have_remote_pranswer) {
          co_return fail("invalid signaling state for a remote answer");
        }
        set_signaling_state(description.type == SdpType::answer
                                ? SignalingState::stable
                                : SignalingState::have_remote_pranswer);
        break;
      case SdpType::rollback:
        set_signaling_state(SignalingState::stable);
        co_return Status{};
    }
    remote_description_ = std::move(description);
  }
  // Looks at the descriptions and not at the signaling state, so a pranswer can complete the pair
  // as well as an answer. The lock has to be released by now, because maybe_establish takes the
  // link lock before mutex_.
  maybe_establish();
  co_return Status{};
}

asio::awaitable<Status> FakePeerConnection::add_ice_candidate(IceCandidateInit candidate) {
  if (auto error = take_failure(FakeOperation::add_ice_candidate)) co_return fail(*error);
  std::lock_guard lock(mutex_);
  if (closed_) co_return fail("peer connection is closed");
  // Candidates that come ahead of the remote description are refused, not queued. Accepted ones
  // are just recorded and have no part in establishing.
  if (!remote_description_) co_return fail("remote description is not set");
  added_candidates_.push_back(std::move(candidate));
  co_return Status{};
}

std::optional<SessionDescription> FakePeerConnection::local_description() const {
  std::lock_guard lock(mutex_);
  return local_description_;
}

bool FakePeerConnection::has_remote_description() const {
  std::lock_guard lock(mutex_);
  return remote_description_.has_value();
}

PeerConnectionState FakePeerConnection::connection_state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Works after close too, as closed_ is not checked here.
asio::awaitable<Result<StatsReport>> FakePeerConnection::get_stats() {
  if (auto error = take_failure(FakeOperation::get_stats)) co_return fail(*error);
  std::lock_guard lock(mutex_);
  co_return stats_;
}

// Every call is counted, but only the first one changes state and reports. A later call still
// waits its turn on the strand and then returns.
asio::awaitable<void> FakePeerConnection::close() {
  bool first = false;
  std::shared_ptr<FakePeerConnection> peer;
  std::vector<std::shared_ptr<FakeDataChannel>> channels;
  std::vector<std::shared_ptr<FakeRemoteTrack>> remote_tracks;
  {
    std::lock_guard lock(mutex_);
    ++close_count_;
    first = !closed_;
    closed_ = true;
    peer = peer_.lock();
    channels = data_channels_;
    channels.insert(channels.end(), announced_channels_.begin(), announced_channels_.end());
    remote_tracks = remote_tracks_;
    if (first) {
      state_ = PeerConnectionState::closed;
      // Set directly, so the signaling handler is not told; the close is reported through the
      // connection state handler alone.
      signaling_state_ = SignalingState::closed;
    }
  }
  if (first) {
    auto self = shared_from_this();
    poster_.post([self] { self->on_connection_state_.invoke(PeerConnectionState::closed); });
    // Covers channels created here and those the peer announced. Channels that are closed already
    // return at once, and a linked channel's close is also reported on the peer.
    for (auto& channel : channels) channel->close();
    for (auto& track : remote_tracks) track->emit_ended();
    // The peer sees its channels close and its remote tracks end, but its own connection state
    // stays as it was.
    if (peer) {
      std::vector<std::shared_ptr<FakeRemoteTrack>> peer_tracks;
      {
        std::lock_guard lock(peer->mutex_);
        peer_tracks = peer->remote_tracks_;
      }
      for (auto& track : peer_tracks) track->emit_ended();
    }
    // The reports above were posted before the shut, so they still arrive.
    poster_.shut();
  }
  // Tasks queued on the strand earlier run before this resumes. Clearing the handlers without this
  // wait would take them away from the reports posted above.
  co_await asio::post(poster_.strand(), asio::use_awaitable);
  if (first) {
    clear_handlers();
  }
}

// ---- scripting -------------------------------------------------------------------

void FakePeerConnection::fail_next(FakeOperation operation, Error error) {
  std::lock_guard lock(mutex_);
  // One error is held per operation, so a second call before the first error is used replaces it.
  failures_.insert_or_assign(operation, std::move(error));
}

// Has an effect only if called before the first local description is stored, since the list is
// read just once, at that point.
void FakePeerConnection::set_gathered_candidates(std::vector<IceCandidateInit> candidates) {
  std::lock_guard lock(mutex_);
  gathered_ = std::move(candidates);
}

// Sets the pair that establishing will report; it runs no handler. To report a pair right away use
// emit_selected_pair, which in turn does not store it.
void FakePeerConnection::set_selected_pair(CandidatePair pair) {
  std::lock_guard lock(mutex_);
  selected_pair_ = std::move(pair);
}

void FakePeerConnection::set_stats(StatsReport report) {
  std::lock_guard lock(mutex_);
  stats_ = std::move(report);
}

void FakePeerConnection::emit_local_candidate(std::optional<IceCandidateInit> candidate) {
  poster_.post([self = shared_from_this(), candidate = std::move(candidate)]() mutable {
    self->on_local_candidate_.invoke(std::move(candidate));
  });
}

void FakePeerConnection::emit_connection_state(PeerConnectionState state) {
  {
    std::lock_guard lock(mutex_);
    // connection_state() returns the new value from here on, possibly before the handler has run.
    // Emitting the closed state does not close the fake: closed_ is set by close() alone.
    state_ = state;
  }
  poster_.post([self = shared_from_this(), state] { self->on_connection_state_.invoke(state); });
}

void FakePeerConnection::emit_ice_connection_state(IceConnectionState state) {
  poster_.post(
      [self = shared_from_this(), state] { self->on_ice_connection_state_.invoke(state); });
}

void FakePeerConnection::emit_selected_pair(CandidatePair pair) {
  poster_.post([self = shared_from_this(), pair = std::move(pair)] {
    self->on_selected_pair_.invoke(pair);
  });
}

// The channel has no counterpart, so what is sent on it is just recorded. Nothing here opens it;
// call emit_open on the result for that.
std::shared_ptr<FakeDataChannel> FakePeerConnection::emit_data_channel(const std::string& label) {
  auto channel = std::make_shared<FakeDataChannel>(label, poster_);
  {
    std::lock_guard lock(mutex_);
    announced_channels_.push_back(channel);
  }
  poster_.post([self = shared_from_this(), channel] { self->on_data_channel_.invoke(channel); });
  return channel;
}

// The track is not linked to a local one: keyframe requests on it are only recorded, and its
// packets and access units have to be emitted by hand.
std::shared_ptr<FakeRemoteTrack> FakePeerConnection::emit_track(TrackKind kind,
                                                                std::uint32_t ssrc) {
  auto track = std::make_shared<FakeRemoteTrack>(kind, ssrc, poster_);
  {
    std::lock_guard lock(mutex_);
    remote_tracks_.push_back(track);
  }
  poster_.post([self = shared_from_this(), track] { self->on_track_.invoke(track); });
  return track;
}

// ---- establishing a linked pair --------------------------------------------------

void FakePeerConnection::maybe_establish() {
  // Held from the checks until establish_with has marked both ends. If both ends got their last
  // description at the same moment without it, each could pass the checks and establish the pair
  // twice.
  std::lock_guard link_lock(link_mutex());
  std::shared_ptr<FakePeerConnection> peer;
  {
    std::lock_guard lock(mutex_);
    if (established_ || closed_ || !local_description_ || !remote_description_) return;
    peer = peer_.lock();
  }
  // Without a linked peer nothing is established; the states then have to be emitted by hand.
  if (!peer) return;
  {
    std::lock_guard lock(peer->mutex_);
    if (peer->established_ || peer->closed_ || !peer->local_description_ ||
        !peer->remote_description_) {
      return;
    }
  }
  establish_with(peer);
}

// Called with the link lock held, for both ends at once.
void FakePeerConnection::establish_with(const std::shared_ptr<FakePeerConnection>& peer) {
  const std::shared_ptr<FakePeerConnection> ends[2] = {shared_from_this(), peer};
  // Both ends are marked and report their states before any channel or track is announced, so on
  // each end the connected state is posted ahead of the announcements.
  for (const auto& end : ends) {
    CandidatePair pair;
    {
      std::lock_guard lock(end->mutex_);
      end->established_ = true;
      pair = end->selected_pair_;
    }
    end->emit_ice_connection_state(IceConnectionState::checking);
    end->emit_connection_state(PeerConnectionState::connecting);
    end->emit_selected_pair(pair);
    end->emit_ice_connection_state(IceConnectionState::connected);
    end->emit_connection_state(PeerConnectionState::connected);
  }
  // Runs once in each direction, so what either end added is announced to the other.
  for (int i = 0; i < 2; ++i) {
    const auto& from = ends[i];
    const auto& to = ends[1 - i];
    std::vector<std::shared_ptr<FakeDataChannel>> channels;
    std::vector<std::shared_ptr<FakeLocalVideoTrack>> tracks;
    {
      std::lock_guard lock(from->mutex_);
      channels = from->data_channels_;
      tracks = from->video_tracks_;
    }
    for (const auto& channel : channels) from->announce_channel_to_peer(channel);
    for (const auto& local : tracks) {
      std::shared_ptr<FakeRemoteTrack> remote;
      {
        std::lock_guard lock(to->mutex_);
        // The receiving end numbers its own remote tracks, so two tracks it gets here have
        // different SSRCs.
        remote = std::make_shared<FakeRemoteTrack>(TrackKind::video, to->next_ssrc_++, to->poster_);
        to->remote_tracks_.push_back(remote);
      }
      // Linked both ways before on_track is posted, so a keyframe request made inside that handler
      // already reaches the local track.
      remote->link_to(local);
      local->link_to(remote);
      to->poster_.post([to, remote] { to->on_track_.invoke(remote); });
    }
  }
}

// Called with the link lock held.
void FakePeerConnection::announce_channel_to_peer(const std::shared_ptr<FakeDataChannel>& local) {
  std::shared_ptr<FakePeerConnection> peer;
  {
    std::lock_guard lock(mutex_);
    peer = peer_.lock();
  }
  if (!peer) return;
  auto remote = std::make_shared<FakeDataChannel>(local->label(), peer->poster_);
  {
    std::lock_guard lock(peer->mutex_);
    // Kept apart from data_channels_ on purpose: establish_with announces everything in that list,
    // so a counterpart placed there would be announced back to the end it came from.
    peer->announced_channels_.push_back(remote);
  }
  local->link_to(remote);
  remote->link_to(local);
  // Posted before emit_open, so the handler that receives the channel can set its open handler
  // before the open is reported.
  peer->poster_.post([peer, remote] { peer->on_data_channel_.invoke(remote); });
  local->emit_open();
  remote->emit_open();
}

// ---- records ---------------------------------------------------------------------

std::vector<IceCandidateInit> FakePeerConnection::added_candidates() const {
  std::lock_guard lock(mutex_);
  return added_candidates_;
}

std::vector<std::shared_ptr<FakeLocalVideoTrack>> FakePeerConnection::video_tracks() const {
  std::lock_guard lock(mutex_);
  return video_tracks_;
}

// Lists the channels created on this end. Those announced by the peer are not included.
std::vector<std::shared_ptr<FakeDataChannel>> FakePeerConnection::data_channels() const {
  std::lock_guard lock(mutex_);
  return data_channels_;
}

// Holds both the counterparts made while establishing and the tracks from emit_track. The vector
// is a copy, but its pointers lead to the live tracks.
std::vector<std::shared_ptr<FakeRemoteTrack>> FakePeerConnection::remote_tracks() const {
  std::lock_guard lock(mutex_);
  return remote_tracks_;
}

std::optional<SessionDescription> FakePeerConnection::remote_description() const {
  std::lock_guard lock(mutex_);
  return remote_description_;
}

SignalingState FakePeerConnection::signaling_state() const {
  std::lock_guard lock(mutex_);
  return signaling_state_;
}

int FakePeerConnection::close_count() const {
  std::lock_guard lock(mutex_);
  return close_count_;
}

}  // namespace kav::rtc
