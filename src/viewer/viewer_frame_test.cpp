#include "viewer/viewer_frame.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/async/runtime.h"
#include "support/async_testing.h"

namespace kav::viewer {
namespace {

// The top byte is widened to unsigned before the shift, because shifting it by 24 as an int could
// reach the sign bit.
std::uint32_t u32_at(const ViewerFrame& frame, std::size_t offset) {
  return frame[offset] | (frame[offset + 1] << 8) | (frame[offset + 2] << 16) |
         (static_cast<std::uint32_t>(frame[offset + 3]) << 24);
}

TEST(ViewerFrame, SizesFollowTheHalvedChromaRoundedUp) {
  // 16 + 1920 * 1080 + 2 * 960 * 540 = 16 + 2073600 + 1036800.
  EXPECT_EQ(viewer_frame_size(1920, 1080), 3110416u);
  // Odd sizes round up: 3 x 3 has chroma planes of 2 x 2, and 1 x 1 still has one byte in each.
  EXPECT_EQ(viewer_frame_size(3, 3), 16u + 9 + 2 * 4);
  EXPECT_EQ(viewer_frame_size(1, 1), 16u + 1 + 2);
}

// Planes with padded rows, as a decoder hands them over; each byte says where it is.
TEST(ViewerFrame, PacksRowsTightAndReadsNothingPastAPlaneSpan) {
  const std::uint32_t width = 5;
  const std::uint32_t height = 3;
  // Strides of 8 and 4 against row widths of 5 and 3 leave 3 and 1 padding bytes per row, which
  // must not turn up in the packed frame.
  std::vector<std::uint8_t> y(8 * 3), u(4 * 2), v(4 * 2);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<std::uint8_t>(100 + i);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(200 + i);
  // The V plane's span ends one byte into its second row: the rest stays zero.
  const ViewerFrame frame = pack_viewer_frame(width, height, 7, {y.data(), 8, y.size()},
                                              {u.data(), 4, u.size()}, {v.data(), 4, 5});
  ASSERT_EQ(frame.size(), viewer_frame_size(width, height));
  EXPECT_EQ(u32_at(frame, 0), 5u);
  EXPECT_EQ(u32_at(frame, 4), 3u);
  EXPECT_EQ(u32_at(frame, 8), 7u);
  EXPECT_EQ(u32_at(frame, 12), 0u);
  const std::vector<std::uint8_t> planes(frame.begin() + 16, frame.end());
  // Y rows start at source offsets 0, 8 and 16, so 5 to 7 and 13 to 15 are missing. In V, 204 sits
  // at offset 4, the last byte within the span of 5.
  const std::vector<std::uint8_t> expected = {0,   1,   2,   3,   4,   8,   9,  10,
                                              11,  12,  16,  17,  18,  19,  20,  // Y
                                              100, 101, 102, 104, 105, 106,      // U: 3 x 2
                                              200, 201, 202, 204, 0,   0};  // V, cut at its span
  EXPECT_EQ(planes, expected);
}

TEST(FrameNotifier, AWakeUpBetweenTheLookAndTheWaitIsKept) {
  Runtime rt(2);
  FrameNotifier notifier;
  auto woken = testing::run_and_wait(rt.get_executor(), [&]() -> boost::asio::awaitable<bool> {
    // Registering first is what makes the early notify count; the five seconds only limit how long
    // a failing test hangs.
    auto registration = notifier.register_waiter();
    notifier.notify_all();  // after the look at the slot, before the wait
    co_return co_await registration->wait(std::chrono::seconds(5));
  });
  EXPECT_TRUE(woken);
  // notify_all emptied the list, and the registration's destructor then had nothing left to
  // remove.
  EXPECT_EQ(notifier.waiter_count(), 0u);
}

TEST(FrameNotifier, AWaitWithoutNotifyTimesOutAndLeavesNoWaiter) {
  Runtime rt(2);
  FrameNotifier notifier;
  auto woken = testing::run_and_wait(rt.get_executor(), [&]() -> boost::asio::awaitable<bool> {
    auto registration = notifier.register_waiter();
    EXPECT_EQ(notifier.waiter_count(), 1u);
    co_return co_await registration->wait(std::chrono::milliseconds(20));
  });
  EXPECT_FALSE(woken);
  // No notify ran here, so it is the registration's destructor that removed the waiter.
  EXPECT_EQ(notifier.waiter_count(), 0u);
}

TEST(FrameSlot, HandsOutAFrameWhoseSequenceDiffersFromAfter) {
  FrameSlot slot;
  // An empty slot yields nothing, whatever sequence is asked about.
  EXPECT_FALSE(slot.copy_if_not(0).has_value());
  slot.store(4, std::make_shared<const ViewerFrame>(ViewerFrame{1, 2, 3}));
  EXPECT_FALSE(slot.copy_if_not(4).has_value());
  // 5 is greater than the stored 4 and still gets the frame, so a reader ahead of a restarted
  // counter is not stuck.
  EXPECT_EQ(slot.copy_if_not(5), (ViewerFrame{1, 2, 3}));  // smaller or larger: new
  EXPECT_EQ(slot.copy_if_not(0), (ViewerFrame{1, 2, 3}));
}

}  // namespace
}  // namespace kav::viewer
