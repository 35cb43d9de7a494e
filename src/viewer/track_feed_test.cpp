#include "viewer/track_feed.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kav::viewer {
namespace {

using namespace std::chrono_literals;

rtc::AccessUnit unit(std::size_t size) {
  return {std::vector<std::uint8_t>(size, 1), false};
}

std::shared_ptr<TrackFeedBudget> budget(std::size_t items, std::size_t bytes) {
  return std::make_shared<TrackFeedBudget>(TrackFeedLimits{.max_items = items, .max_bytes = bytes});
}

// A remote host that floods us: the queue stays bounded, and what is dropped shows as
// lost packets before the next access unit that fits, so the decoder asks for a keyframe.
TEST(TrackFeed, AFloodIsDroppedAndTheNextUnitFollowsALoss) {
  TrackFeed feed(budget(3, 100));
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

  TrackFeed again(budget(1, 100));
  again.push_access_unit(unit(10));
  again.push_access_unit(unit(10));  // dropped
  ASSERT_TRUE(again.pop(10ms).has_value());
  again.push_access_unit(unit(10));
  auto next = again.pop(10ms);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(std::get<rtc::AccessUnit>(*next).discontinuity);
}

// The feeds of one viewer share one budget: eight tracks each queueing a unit of most of it
// hold one such unit together; what is taken out, or left when a feed goes, is given back.
TEST(TrackFeed, TheFeedsOfOneViewerShareTheirBound) {
  auto shared = budget(100, 1000);
  std::vector<std::unique_ptr<TrackFeed>> feeds;
  for (int i = 0; i < 8; ++i) {
    feeds.push_back(std::make_unique<TrackFeed>(shared));
    feeds.back()->push_access_unit(unit(900));
  }
  EXPECT_EQ(shared->bytes.taken(), 900u);
  EXPECT_EQ(shared->items.taken(), 1u);
  ASSERT_TRUE(feeds[0]->pop(10ms).has_value());
  EXPECT_EQ(shared->bytes.taken(), 0u);
  // Room again: the next unit of another track gets in, marked for what it lost.
  feeds[5]->push_access_unit(unit(900));
  auto next = feeds[5]->pop(10ms);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(std::get<rtc::AccessUnit>(*next).discontinuity);
  feeds[3]->push_access_unit(unit(500));
  feeds[3]->push_packet({1, 10});
  EXPECT_EQ(shared->items.taken(), 2u);
  feeds[3].reset();
  EXPECT_EQ(shared->bytes.taken(), 0u);
  EXPECT_EQ(shared->items.taken(), 0u);
}

TEST(TrackFeed, APopWithNothingQueuedTimesOut) {
  TrackFeed feed;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(feed.pop(30ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

}  // namespace
}  // namespace kav::viewer
