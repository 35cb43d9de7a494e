/*
 * Queues track items between the pushing side and a reader, charging packet notices and access
 * units to a budget that several feeds can share. The charge is refunded on pop or in the
 * destructor. Pushes, pops and wakes change the state under one mutex, and signal after releasing
 * it.
 */
#include "viewer/track_feed.h"

namespace kav::viewer {

namespace {

// What an item holds of the bytes budget: the allocation of an access unit, nothing else.
std::size_t bytes_of(const TrackItem& item) {
  const auto* unit = std::get_if<rtc::AccessUnit>(&item);
  return unit ? unit->data.capacity() : 0;
}

}  // namespace

TrackFeed::~TrackFeed() {
  for (const TrackItem& item : items_) give_back(item);
}

bool TrackFeed::take(std::size_t bytes) {
  if (!budget_->items.try_take(1)) return false;
  if (budget_->bytes.try_take(bytes)) return true;
  // The item was taken first, so it must go back when the bytes are refused, or the shared count
  // would stay short.
  budget_->items.give_back(1);
  return false;
}

void TrackFeed::give_back(const TrackItem& item) {
  if (std::holds_alternative<TrackEnded>(item)) return;  // never counted
  budget_->items.give_back(1);
  budget_->bytes.give_back(bytes_of(item));
}

void TrackFeed::push_packet(rtc::RtpPacketInfo packet) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return;
    if (!take(0)) {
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
    if (!take(unit.data.capacity())) {
      dropped_ = true;
      return;
    }
    // Only a unit that gets in clears the mark; a packet notice that fits leaves it set.
    if (dropped_) unit.discontinuity = true;
    dropped_ = false;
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
  // Measured on the moved item, which now owns the buffer charged at push.
  give_back(item);
  return item;
}

}  // namespace kav::viewer
