#pragma once

// Receive counters of one viewer, written by its decode threads and read by viewer_stats
// without a lock (one report may mix values of neighbouring packets).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kav::viewer {

struct ViewerStats {
  std::atomic<std::uint64_t> packets_received{0};
  std::atomic<std::uint64_t> bytes_received{0};
  std::atomic<std::uint64_t> frames_decoded{0};
  // Of the latest track's decode thread.
  std::atomic<std::uint64_t> first_sequence{0};
  std::atomic<std::uint64_t> highest_sequence{0};
  // Summed over tracks, each track's loss counted against its own first and highest
  // number: a later track starts its numbers afresh, so one range over all tracks would
  // count the gap between them as lost (or hide a loss behind a lower range).
  std::atomic<std::int64_t> packets_lost{0};
  std::atomic<std::uint32_t> width{0};
  std::atomic<std::uint32_t> height{0};
};

// Extends 16-bit RTP sequence numbers of one decode thread. A wrap is counted against
// the highest number seen, not the previous packet: a late packet from before a wrap gets
// its own cycle's number and neither counts a second wrap nor raises the highest.
class SequenceExtender {
 public:
  std::uint64_t extend(std::uint16_t sequence);
  bool started() const { return highest_.has_value(); }

 private:
  std::uint64_t wraps_ = 0;
  std::optional<std::uint64_t> highest_;
};

// The counters of one track, kept by its decode thread.
struct TrackCounts {
  SequenceExtender sequences;
  std::uint64_t first = 0;
  std::uint64_t highest = 0;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;  // what this track has added to ViewerStats::packets_lost
};

// Counts one packet of a track. The first packet of a track sets first_sequence.
void count_packet(ViewerStats& stats, TrackCounts& track, std::uint16_t sequence,
                  std::size_t payload_size);

// One track's loss: expected = highest - first + 1 (wrapping); lost = expected - received
// when that is not negative; 0 before any packet.
std::uint64_t packets_lost(std::uint64_t received, std::uint64_t first, std::uint64_t highest);

}  // namespace kav::viewer
