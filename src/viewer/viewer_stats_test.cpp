#include "viewer/viewer_stats.h"

#include <gtest/gtest.h>

#include <vector>

namespace kav::viewer {
namespace {

struct SequenceCase {
  const char* name;
  std::vector<std::uint16_t> sequences;
  std::vector<std::uint64_t> extended;
};

TEST(SequenceExtender, CountsWrapsAgainstTheHighestNumberSeen) {
  // In the last case 100 after 65000 adds 65536, 30000 and 62000 stay in that cycle, and 10 after
  // 62000 adds 65536 again: 131072 + 10 = 131082.
  const SequenceCase cases[] = {
      {"a wrap from 65535 to 3", {65535, 3}, {65535, 65539}},
      {"61440 is not above the wrap zone", {61440, 3}, {61440, 3}},
      {"4096 is not below it", {65535, 4096}, {65535, 4096}},
      {"in order over a wrap", {65534, 65535, 0, 1}, {65534, 65535, 65536, 65537}},
      // A late packet from before the wrap keeps its own cycle and counts no second wrap.
      {"reordered around a wrap", {65535, 0, 1, 65534, 2}, {65535, 65536, 65537, 65534, 65538}},
      {"two wraps", {65000, 100, 30000, 62000, 10}, {65000, 65636, 95536, 127536, 131082}},
  };
  for (const auto& c : cases) {
    SequenceExtender extender;
    std::vector<std::uint64_t> got;
    for (std::uint16_t s : c.sequences) got.push_back(extender.extend(s));
    EXPECT_EQ(got, c.extended) << c.name;
  }
}

TEST(ViewerStats, PacketsCountFromTheFirstAndNeverLowerTheHighest) {
  ViewerStats stats;
  TrackCounts track;
  for (std::uint16_t s : {65535, 0, 1, 65534, 2}) count_packet(stats, track, s, 1000);
  EXPECT_EQ(stats.first_sequence.load(), 65535u);
  EXPECT_EQ(stats.highest_sequence.load(), 65538u);
  EXPECT_EQ(stats.packets_received.load(), 5u);
  EXPECT_EQ(stats.bytes_received.load(), 5u * 1012);
  EXPECT_EQ(stats.packets_lost.load(), 0);
}

std::vector<std::uint16_t> range(std::uint16_t from, std::uint16_t to) {
  std::vector<std::uint16_t> out;
  for (std::uint32_t s = from; s <= to; ++s) out.push_back(static_cast<std::uint16_t>(s));
  return out;
}

// Each track's loss counts against its own numbers; the viewer's figure is their sum.
TEST(ViewerStats, LossIsCountedPerTrackAndSummed) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint16_t>> tracks;
    std::int64_t lost;
  };
  const Case cases[] = {
      {"two clean tracks, the second numbered lower", {range(30000, 30009), range(100, 109)}, 0},
      {"a lossy track, then a clean one", {{100, 102, 104, 110}, range(5, 9)}, 7},
      {"a clean track, then a lossy one", {range(5, 9), {100, 102, 104, 110}}, 7},
      {"duplicates in one track do not hide the other's loss", {{1, 1, 1, 2, 2, 3}, {50, 60}}, 9},
      {"lost over a wrap", {{65534, 1}}, 2},
  };
  for (const auto& c : cases) {
    ViewerStats stats;
    std::uint64_t packets = 0;
    for (const auto& sequences : c.tracks) {
      TrackCounts track;
      for (std::uint16_t s : sequences) count_packet(stats, track, s, 100);
      packets += sequences.size();
    }
    EXPECT_EQ(stats.packets_lost.load(), c.lost) << c.name;
    EXPECT_EQ(stats.packets_received.load(), packets) << c.name;
  }
}

TEST(ViewerStats, PacketsLost) {
  EXPECT_EQ(packets_lost(0, 0, 0), 0u);
  EXPECT_EQ(packets_lost(10, 100, 114), 5u);
  EXPECT_EQ(packets_lost(20, 100, 114), 0u);  // duplicates never go negative
  EXPECT_EQ(packets_lost(1, 7, 7), 0u);
}

}  // namespace
}  // namespace kav::viewer
