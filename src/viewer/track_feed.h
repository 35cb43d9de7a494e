#pragma once

// What a remote video track delivers, queued for its decode thread. Our WebRTC layer
// pushes packet notices and access units on the connection's strand; the decode thread
// blocks on its own thread, so the two meet in this queue.
//
// A remote host may flood us: the queues of one viewer's tracks hold together at most
// `limits` worth of items (the host chooses how many tracks it sends). Past that, new items
// are dropped and the next access unit that fits is marked as following lost packets,
// which makes the decoder ask for a keyframe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "core/shared_budget.h"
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

// What the feeds of one viewer share. An access unit counts with the memory it holds.
struct TrackFeedBudget {
  explicit TrackFeedBudget(TrackFeedLimits limits = {})
      : items(limits.max_items), bytes(limits.max_bytes) {}
  SharedBudget items;
  SharedBudget bytes;
};

class TrackFeed {
 public:
  explicit TrackFeed(std::shared_ptr<TrackFeedBudget> budget = std::make_shared<TrackFeedBudget>())
      : budget_(std::move(budget)) {}
  TrackFeed(const TrackFeed&) = delete;
  TrackFeed& operator=(const TrackFeed&) = delete;
  // What is still queued goes back to the budget.
  ~TrackFeed();

  void push_packet(rtc::RtpPacketInfo packet);
  void push_access_unit(rtc::AccessUnit unit);
  // The end is always queued, and nothing after it.
  void push_ended(std::string reason);

  // The next item, or nullopt when none came within `limit` (at once after wake()).
  std::optional<TrackItem> pop(std::chrono::milliseconds limit);
  // Ends the wait of pop() now and from now on, so that its reader looks at why it was woken.
  void wake();

 private:
  // Takes room for one item of `bytes` from the budget; false when it has none.
  bool take(std::size_t bytes);
  void give_back(const TrackItem& item);

  const std::shared_ptr<TrackFeedBudget> budget_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<TrackItem> items_;
  bool dropped_ = false;
  bool ended_ = false;
  bool woken_ = false;
};

}  // namespace kav::viewer
