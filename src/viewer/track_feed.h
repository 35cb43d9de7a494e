#pragma once

// What a remote video track delivers, queued for its decode thread. Our WebRTC layer
// pushes packet notices and access units on the connection's strand; the decode thread
// blocks on its own thread, so the two meet in this queue.
//
// A remote host may flood us: the queue holds at most `limits` worth of items. Past that,
// new items are dropped and the next access unit that fits is marked as following lost
// packets, which makes the decoder ask for a keyframe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "rtc/peer_connection.h"

namespace kav::viewer {

struct TrackEnded {
  std::string reason;
};

using TrackItem = std::variant<rtc::RtpPacketInfo, rtc::AccessUnit, TrackEnded>;

struct TrackFeedLimits {
  std::size_t max_items = 8192;
  std::size_t max_bytes = 64 * 1024 * 1024;
};

class TrackFeed {
 public:
  explicit TrackFeed(TrackFeedLimits limits = {}) : limits_(limits) {}

  void push_packet(rtc::RtpPacketInfo packet);
  void push_access_unit(rtc::AccessUnit unit);
  // The end is always queued, and nothing after it.
  void push_ended(std::string reason);

  // The next item, or nullopt when none came within `limit` (at once after wake()).
  std::optional<TrackItem> pop(std::chrono::milliseconds limit);
  // Ends the wait of pop() now and from now on, so that its reader looks at why it was woken.
  void wake();

 private:
  bool full_for(std::size_t bytes) const;

  const TrackFeedLimits limits_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<TrackItem> items_;
  std::size_t bytes_ = 0;
  bool dropped_ = false;
  bool ended_ = false;
  bool woken_ = false;
};

}  // namespace kav::viewer
