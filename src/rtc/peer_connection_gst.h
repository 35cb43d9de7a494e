#pragma once

// The peer connection on GStreamer's webrtcbin and libnice.
//
// What the stack lacks and the backend adds:
// - Local addresses are chosen by the setting engine's filters and given to the libnice
//   agent before anything is gathered (UPnP off; TCP only when a TCP network type is
//   allowed). When no address passes, the agent is forced to relay candidates.
// - webrtcbin keeps reporting "connected" after the peer vanished. Once connected, a
//   connection that receives nothing (no RTP, RTCP, DTLS or SCTP packet) for
//   `liveness_timeout` is reported failed, on both the connection and the ICE state.
//   While media flows in either direction RTCP flows back, so a live peer always sends.
// - Every stack operation answers within `operation_timeout`, and close within
//   `close_timeout`, even when webrtcbin never replies.
// - libnice has no acceptance waits. In place of the relay wait, while a direct pair can
//   still succeed, our TURN servers and the peer's relay candidates reach the agent only
//   once the wait has passed since the peer's description was set, so no relay pair is
//   checked, let alone selected, before. The peer-reflexive wait of 0 is libnice's own.
//   Relay candidates written into the peer's description itself are not held back.

#include <chrono>
#include <memory>

#include "rtc/peer_connection.h"

namespace kav::rtc {

struct GstSettings {
  std::chrono::milliseconds operation_timeout{10000};
  std::chrono::milliseconds close_timeout{5000};
  std::chrono::milliseconds liveness_timeout{15000};
  std::chrono::milliseconds liveness_period{1000};
};

// Makes a connection whose handlers run on `executor` (on a strand of it). Initialises
// GStreamer when nobody has yet. The connection must not outlive the executor's
// execution context.
Result<std::shared_ptr<PeerConnection>> create_gst_peer_connection(
    boost::asio::any_io_executor executor, Configuration configuration, GstSettings settings = {});

}  // namespace kav::rtc
