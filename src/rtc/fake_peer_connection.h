#pragma once

// An in-process peer connection for unit tests of the code above the layer.
//
// Alone, a fake answers the calls of the interface (descriptions, candidates, states)
// and records what it was asked. Two fakes joined with `link` behave like two peers:
// once both hold a local and a remote description they report connecting and
// connected, announce their data channels and tracks to each other, and carry
// messages, samples and keyframe requests across. Every event can also be scripted
// with the emit_* calls, and every operation can be made to fail once.

#include <map>
#include <mutex>
#include <vector>

#include "rtc/callback_slot.h"
#include "rtc/handler_slots.h"
#include "rtc/peer_connection.h"

namespace kav::rtc {

enum class FakeOperation {
  add_video_track,
  create_data_channel,
  create_offer,
  create_answer,
  set_local_description,
  set_remote_description,
  add_ice_candidate,
  get_stats,
};

class FakeDataChannel final : public DataChannelSlots,
                              public std::enable_shared_from_this<FakeDataChannel> {
 public:
  FakeDataChannel(std::string label, EventPoster poster);

  const std::string& label() const override { return label_; }
  DataChannelState state() const override;
  Status send(std::string_view text) override;
  std::uint64_t buffered_amount() const override;
  void set_buffered_amount_low_threshold(std::uint64_t bytes) override;
  void close() override;

  // Scripting and records.
  std::vector<std::string> sent() const;
  std::uint64_t buffered_amount_low_threshold() const;
  void set_buffered_amount(std::uint64_t bytes);
  // Sends fail with this error until cleared (nullopt).
  void fail_sends(std::optional<Error> error);
  void emit_open();
  void emit_close();
  void emit_error(Error error);
  void emit_message(DataChannelMessage message);
  void emit_buffered_amount_low();

  void link_to(const std::shared_ptr<FakeDataChannel>& peer);

 private:
  std::string label_;
  EventPoster poster_;
  mutable std::mutex mutex_;
  DataChannelState state_ = DataChannelState::connecting;
  std::vector<std::string> sent_;
  std::uint64_t buffered_amount_ = 0;
  std::uint64_t low_threshold_ = 0;
  std::optional<Error> send_error_;
  std::weak_ptr<FakeDataChannel> peer_;
};

class FakeRemoteTrack;

class FakeLocalVideoTrack final : public LocalVideoTrackSlots,
                                  public std::enable_shared_from_this<FakeLocalVideoTrack> {
 public:
  FakeLocalVideoTrack(VideoTrackInit init, EventPoster poster);

  Status write_sample(std::span<const std::uint8_t> access_unit,
                      std::chrono::nanoseconds duration) override;

  struct Sample {
    std::vector<std::uint8_t> data;
    std::chrono::nanoseconds duration;
  };
  const VideoTrackInit& init() const { return init_; }
  std::vector<Sample> samples() const;
  void emit_keyframe_request(KeyframeRequest kind);
  void fail_writes(std::optional<Error> error);

  void link_to(const std::shared_ptr<FakeRemoteTrack>& remote);

 private:
  VideoTrackInit init_;
  EventPoster poster_;
  mutable std::mutex mutex_;
  std::vector<Sample> samples_;
  std::optional<Error> write_error_;
  std::weak_ptr<FakeRemoteTrack> remote_;
  std::uint16_t next_sequence_ = 1;
};

class FakeRemoteTrack final : public RemoteTrackSlots,
                              public std::enable_shared_from_this<FakeRemoteTrack> {
 public:
  FakeRemoteTrack(TrackKind kind, std::uint32_t ssrc, EventPoster poster);

  TrackKind kind() const override { return kind_; }
  std::uint32_t ssrc() const override { return ssrc_; }
  Status request_keyframe(KeyframeRequest kind) override;

  std::vector<KeyframeRequest> keyframe_requests() const;
  void emit_rtp_packet(RtpPacketInfo packet);
  void emit_access_unit(AccessUnit unit);
  void emit_ended();

  void link_to(const std::shared_ptr<FakeLocalVideoTrack>& local);

 private:
  TrackKind kind_;
  std::uint32_t ssrc_;
  EventPoster poster_;
  mutable std::mutex mutex_;
  bool ended_ = false;
  std::vector<KeyframeRequest> keyframe_requests_;
  std::weak_ptr<FakeLocalVideoTrack> local_;
};

class FakePeerConnection final : public PeerConnectionSlots,
                                 public std::enable_shared_from_this<FakePeerConnection> {
 public:
  static std::shared_ptr<FakePeerConnection> create(asio::any_io_executor executor,
                                                    Configuration configuration = {});
  // Joins two fakes as the two ends of one connection.
  static void link(const std::shared_ptr<FakePeerConnection>& a,
                   const std::shared_ptr<FakePeerConnection>& b);

  FakePeerConnection(asio::any_io_executor executor, Configuration configuration);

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

  // ---- scripting ----
  void fail_next(FakeOperation operation, Error error);
  // Reported one by one, then the end of gathering, after the first local description
  // is set. Default: one host candidate.
  void set_gathered_candidates(std::vector<IceCandidateInit> candidates);
  void set_selected_pair(CandidatePair pair);
  void set_stats(StatsReport report);
  void emit_local_candidate(std::optional<IceCandidateInit> candidate);
  void emit_connection_state(PeerConnectionState state);
  void emit_ice_connection_state(IceConnectionState state);
  void emit_selected_pair(CandidatePair pair);
  // Announces a channel as if the peer had opened it; answers the local end.
  std::shared_ptr<FakeDataChannel> emit_data_channel(const std::string& label);
  std::shared_ptr<FakeRemoteTrack> emit_track(TrackKind kind, std::uint32_t ssrc);

  // ---- records ----
  const Configuration& configuration() const { return configuration_; }
  std::vector<IceCandidateInit> added_candidates() const;
  std::vector<std::shared_ptr<FakeLocalVideoTrack>> video_tracks() const;
  std::vector<std::shared_ptr<FakeDataChannel>> data_channels() const;
  std::vector<std::shared_ptr<FakeRemoteTrack>> remote_tracks() const;
  std::optional<SessionDescription> remote_description() const;
  SignalingState signaling_state() const;
  int close_count() const;

 private:
  std::optional<Error> take_failure(FakeOperation operation);
  std::string make_sdp(SdpType type) const;
  void set_signaling_state(SignalingState state);
  void maybe_establish();
  void establish_with(const std::shared_ptr<FakePeerConnection>& peer);
  void announce_channel_to_peer(const std::shared_ptr<FakeDataChannel>& local);

  EventPoster poster_;
  Configuration configuration_;
  mutable std::mutex mutex_;
  std::map<FakeOperation, Error> failures_;
  std::optional<SessionDescription> local_description_;
  std::optional<SessionDescription> remote_description_;
  SignalingState signaling_state_ = SignalingState::stable;
  PeerConnectionState state_ = PeerConnectionState::new_;
  std::vector<IceCandidateInit> gathered_;
  bool gathering_reported_ = false;
  CandidatePair selected_pair_;
  StatsReport stats_;
  std::vector<IceCandidateInit> added_candidates_;
  std::vector<std::shared_ptr<FakeLocalVideoTrack>> video_tracks_;
  std::vector<std::shared_ptr<FakeDataChannel>> data_channels_;
  std::vector<std::shared_ptr<FakeDataChannel>> announced_channels_;
  std::vector<std::shared_ptr<FakeRemoteTrack>> remote_tracks_;
  std::weak_ptr<FakePeerConnection> peer_;
  bool established_ = false;
  bool closed_ = false;
  int close_count_ = 0;
  std::uint32_t next_ssrc_ = 1000;
};

}  // namespace kav::rtc
