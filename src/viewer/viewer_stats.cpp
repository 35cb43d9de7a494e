#include "viewer/viewer_stats.h"

namespace kav::viewer {

namespace {

constexpr std::uint64_t cycle = 65536;
constexpr std::uint16_t wrap_high = 61440;
constexpr std::uint16_t wrap_low = 4096;

}  // namespace

std::uint64_t SequenceExtender::extend(std::uint16_t sequence) {
  if (!highest_) {
    highest_ = sequence;
    return sequence;
  }
  const auto highest_low = static_cast<std::uint16_t>(*highest_ % cycle);
  std::uint64_t extended = 0;
  // With 65535 as the highest, a 3 lies below 4096 and 65535 above 61440, so wraps_ grows by 65536
  // and the result is 65539.
  if (sequence < wrap_low && highest_low > wrap_high) {
    wraps_ += cycle;
    extended = wraps_ + sequence;
  } else if (sequence > wrap_high && highest_low < wrap_low && wraps_ > 0) {
    // Late from the cycle before the last wrap.
    return wraps_ - cycle + sequence;
  } else {
    extended = wraps_ + sequence;
  }
  if (extended > *highest_) highest_ = extended;
  return extended;
}

void count_packet(ViewerStats& stats, TrackCounts& track, std::uint16_t sequence,
                  std::size_t payload_size) {
  if (!track.sequences.started()) {
    track.first = sequence;
    track.highest = sequence;
    stats.first_sequence.store(sequence);
    stats.highest_sequence.store(sequence);
  }
  const std::uint64_t extended = track.sequences.extend(sequence);
  if (extended > track.highest) {
    track.highest = extended;
    stats.highest_sequence.store(extended);
  }
  ++track.received;
  stats.packets_received.fetch_add(1);
  stats.bytes_received.fetch_add(payload_size + 12);
  // Duplicates can lower a track's loss again, so the change is signed.
  const std::uint64_t lost = packets_lost(track.received, track.first, track.highest);
  stats.packets_lost.fetch_add(static_cast<std::int64_t>(lost) -
                               static_cast<std::int64_t>(track.lost));
  track.lost = lost;
}

std::uint64_t packets_lost(std::uint64_t received, std::uint64_t first, std::uint64_t highest) {
  if (received == 0) return 0;
  const std::uint64_t expected = highest - first + 1;
  // Duplicates can push received above expected, where the unsigned subtraction would wrap to a
  // huge number.
  return expected >= received ? expected - received : 0;
}

}  // namespace kav::viewer
