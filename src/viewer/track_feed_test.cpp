#include "viewer/track_feed.h"

#include <gtest/gtest.h>

namespace kav::viewer {
namespace {

using namespace std::chrono_literals;

rtc::AccessUnit unit(std::size_t size) {
  return {std::vector<std::uint8_t>(size, 1), false};
}

// A remote host that floods us: the queue stays bounded, and what is dropped shows as
// lost packets before the next access unit that fits, so the decoder asks for a keyframe.
TEST(TrackFeed, AFloodIsDroppedAndTheNextUnitFollowsALoss) {
  TrackFeed feed({.max_items = 3, .max_bytes = 100});
  feed.push_access_unit(unit(60));
  feed.push_access_unit(unit(60));  // over the bytes: dropped
  feed.push_packet({1, 10});
  feed.push_packet({2, 10});
  feed.push_packet({3, 10});  // over the items: dropped
  feed.push_ended("gone");    // the end always gets in
  feed.push_packet({4, 10});  // nothing after the end

  std::vector<std::size_t> kinds;
  while (auto item = feed.pop(10ms)) kinds.push_back(item->index());
  EXPECT_EQ(kinds, (std::vector<std::size_t>{1, 0, 0, 2}));

  TrackFeed again({.max_items = 1, .max_bytes = 100});
  again.push_access_unit(unit(10));
  again.push_access_unit(unit(10));  // dropped
  ASSERT_TRUE(again.pop(10ms).has_value());
  again.push_access_unit(unit(10));
  auto next = again.pop(10ms);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(std::get<rtc::AccessUnit>(*next).discontinuity);
}

TEST(TrackFeed, APopWithNothingQueuedTimesOut) {
  TrackFeed feed;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(feed.pop(30ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

}  // namespace
}  // namespace kav::viewer
