#include "viewer/track_feed.h"

namespace kav::viewer {

bool TrackFeed::full_for(std::size_t bytes) const {
  return items_.size() >= limits_.max_items || bytes_ + bytes > limits_.max_bytes;
}

void TrackFeed::push_packet(rtc::RtpPacketInfo packet) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    if (full_for(0)) {
      dropped_ = true;
      return;
    }
    items_.emplace_back(packet);
  }
  ready_.notify_one();
}

void TrackFeed::push_access_unit(rtc::AccessUnit unit) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    if (full_for(unit.data.size())) {
      dropped_ = true;
      return;
    }
    if (dropped_) unit.discontinuity = true;
    dropped_ = false;
    bytes_ += unit.data.size();
    items_.emplace_back(std::move(unit));
  }
  ready_.notify_one();
}

void TrackFeed::push_ended(std::string reason) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    ended_ = true;
    items_.emplace_back(TrackEnded{std::move(reason)});
  }
  ready_.notify_one();
}

void TrackFeed::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  ready_.notify_all();
}

std::optional<TrackItem> TrackFeed::pop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, limit, [&] { return !items_.empty() || woken_; });
  if (items_.empty()) return std::nullopt;
  TrackItem item = std::move(items_.front());
  items_.pop_front();
  if (const auto* unit = std::get_if<rtc::AccessUnit>(&item)) bytes_ -= unit->data.size();
  return item;
}

}  // namespace kav::viewer
