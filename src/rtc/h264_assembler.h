#pragma once

// Rebuilds the H.264 access units of one incoming track from its RTP payloads (single NAL
// units, STAP-A aggregates and FU-A fragments), in Annex B as OpenH264 takes them.
//
// The peer decides how much one access unit grows before it ends: a fragment that starts
// and never ends, or a picture that never gets its marker, would otherwise be kept whole.
// So what one unit may grow to is bounded; past the bound the partial unit is dropped, the
// rest of it is skipped, and the next unit is marked as following a loss, so the decoder
// asks for a keyframe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rtc/peer_connection.h"

namespace kav::rtc {

// OpenH264 decodes up to level 5.2, whose largest picture is 36 864 macroblocks. A coded
// macroblock is at most its 384 raw bytes and a few bits of header (the PCM form), so no
// picture the decoder can show is above 36 864 x 384 bytes (13.5 MiB); 16 MiB leaves room
// for slice headers, parameter sets and start codes.
inline constexpr std::size_t max_access_unit_size = 16 * 1024 * 1024;

struct RtpPayload {
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  bool marker = false;
  std::span<const std::uint8_t> payload;
};

class H264Assembler {
 public:
  explicit H264Assembler(std::size_t max_unit = max_access_unit_size) : max_unit_(max_unit) {}

  // Takes the next packet in arrival order; answers the units it completed, oldest first
  // (the one its new timestamp ends, then its own when its marker ends it).
  std::vector<AccessUnit> push(const RtpPayload& packet);

  // The bytes held for the unit being built.
  std::size_t held() const { return unit_.size(); }

 private:
  void take_payload(std::span<const std::uint8_t> payload);
  void take_fragment(std::span<const std::uint8_t> payload);
  // Appends a NAL unit's start code and header, or false when the unit would pass the
  // bound (then it is dropped).
  bool begin_nal(std::uint8_t header, std::size_t rest);
  bool append(std::span<const std::uint8_t> bytes);
  void drop_unfinished_fragment();
  void drop_unit();
  void finish(std::vector<AccessUnit>& out);

  const std::size_t max_unit_;
  std::vector<std::uint8_t> unit_;
  // Where the fragmented NAL unit being built starts in unit_, while one is.
  std::optional<std::size_t> fragment_start_;
  std::optional<std::uint16_t> last_sequence_;
  std::optional<std::uint32_t> timestamp_;
  bool after_loss_ = false;
  // The unit passed the bound: its remaining packets are skipped.
  bool skipping_ = false;
};

}  // namespace kav::rtc
