#pragma once

// One end of a real test connection with everything it records.

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rtc/peer_connection.h"
#include "rtc/testing/h264_testing.h"

namespace kav::rtc::testing {

// The policy the product applies, in the terms of this layer: IPv4 over UDP on the
// test's own interfaces only.
inline Configuration test_configuration() {
  Configuration configuration;
  configuration.setting_engine.network_types = {NetworkType::udp4};
  configuration.setting_engine.interface_filter = [](std::string_view name) {
    return name.starts_with("kt");
  };
  configuration.setting_engine.ip_filter = [](const boost::asio::ip::address& a) {
    return a.is_v4() && !a.is_loopback();
  };
  return configuration;
}

// A text of `size` bytes whose every position matters: a lost or moved piece shows. The
// browser test page makes the same.
inline std::string large_text(std::size_t size) {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return text;
}

template <class T>
struct Recorder {
  mutable std::mutex mutex;
  std::vector<T> items;
  void add(T item) {
    std::lock_guard lock(mutex);
    items.push_back(std::move(item));
  }
  std::vector<T> get() const {
    std::lock_guard lock(mutex);
    return items;
  }
  bool contains(const T& item) const {
    std::lock_guard lock(mutex);
    return std::find(items.begin(), items.end(), item) != items.end();
  }
  std::size_t size() const {
    std::lock_guard lock(mutex);
    return items.size();
  }
};

// Everything one end of a test connection records. It lives in the fixture, so the
// handlers that write to it stay valid until the connection is closed in TearDown.
struct Side {
  std::shared_ptr<PeerConnection> pc;
  Recorder<PeerConnectionState> states;
  Recorder<IceConnectionState> ice_states;
  // Every selected candidate pair, both sides of it.
  Recorder<CandidatePair> pairs;
  Recorder<std::string> received;
  Recorder<std::string> opened;
  Recorder<std::string> closed_channels;
  Recorder<KeyframeRequest> keyframe_requests;
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<DataChannel>> channels;
  std::shared_ptr<RemoteTrack> track;
  std::atomic<int> decoded{0};
  std::atomic<int> packets{0};
  testing::H264Decoder decoder;

  void record_states() {
    pc->set_on_connection_state([this](PeerConnectionState s) { states.add(s); });
    pc->set_on_ice_connection_state([this](IceConnectionState s) { ice_states.add(s); });
    pc->set_on_selected_pair([this](CandidatePair p) { pairs.add(std::move(p)); });
  }
  void watch(const std::shared_ptr<DataChannel>& channel) {
    const std::string label = channel->label();
    channel->set_on_open([this, label] { opened.add(label); });
    channel->set_on_close([this, label] { closed_channels.add(label); });
    channel->set_on_message(
        [this, label](DataChannelMessage m) { received.add(label + ":" + m.data); });
    std::lock_guard lock(mutex);
    channels[label] = channel;
  }
  // Channels the peer announces, and its video track, decoded here.
  void accept_remote() {
    pc->set_on_data_channel([this](std::shared_ptr<DataChannel> channel) {
      watch(channel);
      if (channel->state() == DataChannelState::open) opened.add(channel->label());
    });
    pc->set_on_track([this](std::shared_ptr<RemoteTrack> t) {
      t->set_on_rtp_packet([this](RtpPacketInfo) { ++packets; });
      t->set_on_access_unit([this](AccessUnit unit) {
        if (decoder.decode(unit.data)) ++decoded;
      });
      std::lock_guard lock(mutex);
      track = t;
    });
  }
  // Drops every object of the connection (they must not outlive the runtime).
  void release() {
    std::lock_guard lock(mutex);
    pc.reset();
    channels.clear();
    track.reset();
  }
  std::shared_ptr<DataChannel> channel(const std::string& label) {
    std::lock_guard lock(mutex);
    auto it = channels.find(label);
    return it == channels.end() ? nullptr : it->second;
  }
  std::shared_ptr<RemoteTrack> remote_track() {
    std::lock_guard lock(mutex);
    return track;
  }
  std::vector<std::string> received_on(const std::string& label) const {
    std::vector<std::string> out;
    for (const auto& m : received.get()) {
      if (m.starts_with(label + ":")) out.push_back(m.substr(label.size() + 1));
    }
    return out;
  }
};

}  // namespace kav::rtc::testing
