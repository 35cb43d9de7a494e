#pragma once

// The handlers that users install on the layer's objects, kept in one place for every
// backend (webrtcbin and the in-process fake). A backend derives from the matching
// base and invokes the slots when it delivers an event.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "rtc/callback_slot.h"
#include "rtc/peer_connection.h"

namespace kav::rtc {

class PeerConnectionSlots : public PeerConnection {
 public:
  void set_on_local_candidate(
      std::function<void(std::optional<IceCandidateInit>)> handler) override {
    on_local_candidate_.set(std::move(handler));
  }
  void set_on_connection_state(std::function<void(PeerConnectionState)> handler) override {
    on_connection_state_.set(std::move(handler));
  }
  void set_on_ice_connection_state(std::function<void(IceConnectionState)> handler) override {
    on_ice_connection_state_.set(std::move(handler));
  }
  void set_on_signaling_state(std::function<void(SignalingState)> handler) override {
    on_signaling_state_.set(std::move(handler));
  }
  void set_on_selected_pair(std::function<void(CandidatePair)> handler) override {
    on_selected_pair_.set(std::move(handler));
  }
  void set_on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> handler) override {
    on_data_channel_.set(std::move(handler));
  }
  void set_on_track(std::function<void(std::shared_ptr<RemoteTrack>)> handler) override {
    on_track_.set(std::move(handler));
  }

 protected:
  // Drops every handler, and with them what they hold (a closed connection keeps nothing
  // of its users alive).
  void clear_handlers() {
    on_local_candidate_.clear();
    on_connection_state_.clear();
    on_ice_connection_state_.clear();
    on_signaling_state_.clear();
    on_selected_pair_.clear();
    on_data_channel_.clear();
    on_track_.clear();
  }

  CallbackSlot<std::optional<IceCandidateInit>> on_local_candidate_;
  CallbackSlot<PeerConnectionState> on_connection_state_;
  CallbackSlot<IceConnectionState> on_ice_connection_state_;
  CallbackSlot<SignalingState> on_signaling_state_;
  CallbackSlot<CandidatePair> on_selected_pair_;
  CallbackSlot<std::shared_ptr<DataChannel>> on_data_channel_;
  CallbackSlot<std::shared_ptr<RemoteTrack>> on_track_;
};

class DataChannelSlots : public DataChannel {
 public:
  void set_on_open(std::function<void()> handler) override { on_open_.set(std::move(handler)); }
  void set_on_close(std::function<void()> handler) override { on_close_.set(std::move(handler)); }
  void set_on_error(std::function<void(Error)> handler) override {
    on_error_.set(std::move(handler));
  }
  void set_on_message(std::function<void(DataChannelMessage)> handler) override {
    on_message_.set(std::move(handler));
  }
  void set_on_buffered_amount_low(std::function<void()> handler) override {
    on_buffered_amount_low_.set(std::move(handler));
  }

  void clear_handlers() {
    on_open_.clear();
    on_close_.clear();
    on_error_.clear();
    on_message_.clear();
    on_buffered_amount_low_.clear();
  }

 protected:
  CallbackSlot<> on_open_;
  CallbackSlot<> on_close_;
  CallbackSlot<Error> on_error_;
  CallbackSlot<DataChannelMessage> on_message_;
  CallbackSlot<> on_buffered_amount_low_;
};

class LocalVideoTrackSlots : public LocalVideoTrack {
 public:
  void set_on_keyframe_request(std::function<void(KeyframeRequest)> handler) override {
    on_keyframe_request_.set(std::move(handler));
  }

  void clear_handlers() { on_keyframe_request_.clear(); }

 protected:
  CallbackSlot<KeyframeRequest> on_keyframe_request_;
};

class RemoteTrackSlots : public RemoteTrack {
 public:
  void set_on_rtp_packet(std::function<void(RtpPacketInfo)> handler) override {
    on_rtp_packet_.set(std::move(handler));
  }
  void set_on_access_unit(std::function<void(AccessUnit)> handler) override {
    on_access_unit_.set(std::move(handler));
  }
  void set_on_ended(std::function<void()> handler) override { on_ended_.set(std::move(handler)); }

  void clear_handlers() {
    on_rtp_packet_.clear();
    on_access_unit_.clear();
    on_ended_.clear();
  }

 protected:
  CallbackSlot<RtpPacketInfo> on_rtp_packet_;
  CallbackSlot<AccessUnit> on_access_unit_;
  CallbackSlot<> on_ended_;
};

}  // namespace kav::rtc
