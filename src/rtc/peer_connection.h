#pragma once

// Our WebRTC layer: one peer connection with an outgoing H.264 track, an incoming
// H.264 track, reliable ordered text data channels, ICE and statistics. The host
// session and the viewer both build on this interface; the GStreamer backend
// (peer_connection_gst.h) and the in-process fake (fake_peer_connection.h) implement it.
//
// Threads: every callback is posted, in the order the stack reported the events, to
// the executor the connection was created with (one strand per connection), never run
// on a stack thread. Handlers may call back into the connection. Events that arrive
// while no handler is installed are dropped. After close() has finished no handler
// runs any more; close() reports the closed state first.
//
// Ordering for the offerer: local candidates may be reported as soon as
// set_local_description has started, so an offer must be queued on signaling before
// set_local_description is called.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/error.h"

namespace kav::rtc {

namespace asio = boost::asio;

// ---- configuration ---------------------------------------------------------------

struct IceServer {
  std::vector<std::string> urls;  // "stun:host:port", "turn:host:port?transport=udp", "turns:..."
  std::string username;
  std::string credential;
};

enum class IceTransportPolicy { all, relay };

enum class NetworkType { udp4, udp6, tcp4, tcp6 };

// Which local interfaces and addresses ICE may gather on. An address is used only when
// its interface passes `interface_filter` (the name as the OS reports it) and the
// address passes `ip_filter`. Unset filters accept.
struct SettingEngine {
  std::vector<NetworkType> network_types{NetworkType::udp4, NetworkType::udp6, NetworkType::tcp4,
                                         NetworkType::tcp6};
  // Minimum time after ICE starts before a pair with a peer-reflexive or relay
  // candidate may be nominated. Not every backend can honour them (see the backend).
  std::optional<std::chrono::milliseconds> prflx_acceptance_wait;
  std::optional<std::chrono::milliseconds> relay_acceptance_wait;
  std::function<bool(std::string_view interface_name)> interface_filter;
  std::function<bool(const boost::asio::ip::address& address)> ip_filter;
};

struct Configuration {
  std::vector<IceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::all;
  SettingEngine setting_engine;
};

// ---- signaling values ------------------------------------------------------------

enum class SdpType { offer, pranswer, answer, rollback };

struct SessionDescription {
  SdpType type = SdpType::offer;
  std::string sdp;
  bool operator==(const SessionDescription&) const = default;
};

// The standard JSON form of a candidate (RTCIceCandidateInit). `candidate` is the
// attribute text "candidate:..." without "a=".
struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  bool operator==(const IceCandidateInit&) const = default;
};

// `unspecified` is the unset value; the backends never report it.
enum class PeerConnectionState {
  unspecified,
  new_,
  connecting,
  connected,
  disconnected,
  failed,
  closed
};
enum class IceConnectionState {
  unspecified,
  new_,
  checking,
  connected,
  completed,
  disconnected,
  failed,
  closed
};
enum class SignalingState {
  stable,
  have_local_offer,
  have_remote_offer,
  have_local_pranswer,
  have_remote_pranswer,
  closed
};

enum class CandidateType { unspecified, host, srflx, prflx, relay };

// One side of a pair as the stack describes it.
struct Candidate {
  std::string protocol;  // "udp" or "tcp"
  CandidateType type = CandidateType::unspecified;
  std::string address;
  std::uint16_t port = 0;
  bool operator==(const Candidate&) const = default;
};

struct CandidatePair {
  Candidate local;
  Candidate remote;
  bool operator==(const CandidatePair&) const = default;
};

// ---- statistics ------------------------------------------------------------------

struct CandidateStats {
  std::string id;
  CandidateType type = CandidateType::unspecified;
  std::string address;
  std::uint16_t port = 0;
  std::string protocol;
};

struct CandidatePairStats {
  std::string id;
  std::string local_candidate_id;
  std::string remote_candidate_id;
  bool nominated = false;
};

// Entries in the order the stack gave them (no defined order). Candidates of both
// sides are in `candidates`: look them up by the ids a pair names.
struct StatsReport {
  std::vector<CandidatePairStats> candidate_pairs;
  std::vector<CandidateStats> candidates;

  const CandidateStats* find_candidate(std::string_view id) const;
};

// ---- media -----------------------------------------------------------------------

enum class KeyframeRequest { picture_loss, full_intra };

struct VideoCodec {
  std::string mime_type;  // "video/H264"
  std::uint32_t clock_rate = 90000;
  std::uint16_t channels = 0;
  std::string fmtp_line;  // "level-asymmetry-allowed=1;packetization-mode=1;..."
};

struct VideoTrackInit {
  VideoCodec codec;
  std::string track_id;
  std::string stream_id;
};

class LocalVideoTrack {
 public:
  virtual ~LocalVideoTrack() = default;
  // Queues one Annex-B access unit that lasts `duration`. Never blocks; callable from
  // any thread. Fails once the connection is closed.
  virtual Status write_sample(std::span<const std::uint8_t> access_unit,
                              std::chrono::nanoseconds duration) = 0;
  // A picture-loss or full-intra request from the peer for this track.
  virtual void set_on_keyframe_request(std::function<void(KeyframeRequest)> handler) = 0;
};

enum class TrackKind { audio, video };

struct RtpPacketInfo {
  std::uint16_t sequence_number = 0;
  std::size_t payload_size = 0;
};

struct AccessUnit {
  std::vector<std::uint8_t> data;  // Annex B, start codes included
  bool discontinuity = false;      // packets were lost before it
};

class RemoteTrack {
 public:
  virtual ~RemoteTrack() = default;
  virtual TrackKind kind() const = 0;
  virtual std::uint32_t ssrc() const = 0;
  // Every RTP packet received on the track, in arrival order.
  virtual void set_on_rtp_packet(std::function<void(RtpPacketInfo)> handler) = 0;
  // Video only: every reassembled access unit.
  virtual void set_on_access_unit(std::function<void(AccessUnit)> handler) = 0;
  // The track ends (the connection closed or failed, or the stream went away); called once.
  virtual void set_on_ended(std::function<void()> handler) = 0;
  // Sends the peer a picture-loss indication or a full-intra request for this track.
  virtual Status request_keyframe(KeyframeRequest kind) = 0;
};

// ---- data channels ---------------------------------------------------------------

enum class DataChannelState { connecting, open, closing, closed };

// The largest message a data channel sends: what Chromium takes and sends at most. A
// send is also held to what the peer announces.
inline constexpr std::size_t max_message_size = 256 * 1024;
// The largest message our side takes whole, and so what our descriptions announce:
// webrtcbin 1.22's SCTP hands a larger message over in pieces, repeated and out of order
// (partial delivery), so a peer must not send one.
inline constexpr std::size_t received_message_size = 64 * 1024;

struct DataChannelMessage {
  std::string data;
  bool is_binary = false;
};

// Reliable, ordered, negotiated in band.
class DataChannel {
 public:
  virtual ~DataChannel() = default;
  virtual const std::string& label() const = 0;
  virtual DataChannelState state() const = 0;
  // Queues one text message. Fails when the channel is not open, the message is larger
  // than max_message_size (or than the peer takes), or it holds a NUL.
  virtual Status send(std::string_view text) = 0;
  virtual std::uint64_t buffered_amount() const = 0;
  virtual void set_buffered_amount_low_threshold(std::uint64_t bytes) = 0;
  virtual void close() = 0;

  virtual void set_on_open(std::function<void()> handler) = 0;
  virtual void set_on_close(std::function<void()> handler) = 0;
  virtual void set_on_error(std::function<void(Error)> handler) = 0;
  virtual void set_on_message(std::function<void(DataChannelMessage)> handler) = 0;
  virtual void set_on_buffered_amount_low(std::function<void()> handler) = 0;
};

// ---- the peer connection ---------------------------------------------------------

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  virtual Result<std::shared_ptr<LocalVideoTrack>> add_video_track(const VideoTrackInit& init) = 0;
  virtual Result<std::shared_ptr<DataChannel>> create_data_channel(const std::string& label) = 0;

  virtual asio::awaitable<Result<SessionDescription>> create_offer() = 0;
  virtual asio::awaitable<Result<SessionDescription>> create_answer() = 0;
  virtual asio::awaitable<Status> set_local_description(SessionDescription description) = 0;
  virtual asio::awaitable<Status> set_remote_description(SessionDescription description) = 0;
  // Fails when no remote description is set or the candidate cannot be read. An empty
  // candidate text (end of candidates) is accepted and ignored.
  virtual asio::awaitable<Status> add_ice_candidate(IceCandidateInit candidate) = 0;

  // The pending local description if there is one, else the current one, with the
  // candidates gathered so far written into it.
  virtual std::optional<SessionDescription> local_description() const = 0;
  virtual bool has_remote_description() const = 0;
  virtual PeerConnectionState connection_state() const = 0;

  virtual asio::awaitable<Result<StatsReport>> get_stats() = 0;

  // Ends the connection. Bounded in time; never fails; safe to call again and from a
  // handler. When it returns, no handler runs any more.
  virtual asio::awaitable<void> close() = 0;

  // A local candidate, or nullopt once gathering is complete.
  virtual void set_on_local_candidate(
      std::function<void(std::optional<IceCandidateInit>)> handler) = 0;
  virtual void set_on_connection_state(std::function<void(PeerConnectionState)> handler) = 0;
  virtual void set_on_ice_connection_state(std::function<void(IceConnectionState)> handler) = 0;
  virtual void set_on_signaling_state(std::function<void(SignalingState)> handler) = 0;
  virtual void set_on_selected_pair(std::function<void(CandidatePair)> handler) = 0;
  // A data channel the peer announced.
  virtual void set_on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) = 0;
  virtual void set_on_track(std::function<void(std::shared_ptr<RemoteTrack>)> handler) = 0;
};

// "udp host 10.0.0.1:50000"
std::string format_candidate(const Candidate& candidate);
// Refuses a data-channel message above `limit` (max_message_size unless the peer takes
// less); nothing otherwise.
Status check_message_size(std::size_t size, std::size_t limit = max_message_size);
// Refuses a text that holds a NUL: the stack sends a text as a C string, cut at its first
// NUL, so such a text cannot be sent whole.
Status check_no_nul(std::string_view text);

std::string_view to_string(CandidateType type);  // "host", "srflx", "prflx", "relay", "unspecified"
std::string_view to_string(SdpType type);        // "offer", "pranswer", "answer", "rollback"

}  // namespace kav::rtc
