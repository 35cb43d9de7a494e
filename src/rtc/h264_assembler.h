#pragma once

// Rebuilds the H.264 access units of one incoming track from its RTP payloads (single NAL
// units, STAP-A aggregates and FU-A fragments), in Annex B as OpenH264 takes them.
//
// The peer decides how much one access unit grows before it ends: a fragment that starts
// and never ends, or a picture that never gets its marker, would otherwise be kept whole.
// So what the units being built may hold is bounded, by a budget that every assembler of
// one connection shares (the peer chooses how many tracks it sends); past it the partial
// unit is dropped, the rest of it is skipped, and the next unit is marked as following a
// loss, so the decoder asks for a keyframe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/shared_budget.h"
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

// A budget for the units one connection's assemblers build, as large as one unit may be.
inline std::shared_ptr<SharedBudget> make_access_unit_budget() {
  return std::make_shared<SharedBudget>(max_access_unit_size);
}

class H264Assembler {
 public:
  // `budget` holds the room the unit being built takes (its whole allocation).
  explicit H264Assembler(std::shared_ptr<SharedBudget> budget = make_access_unit_budget())
      : budget_(std::move(budget)) {}
  ~H264Assembler();
  H264Assembler(const H264Assembler&) = delete;
  H264Assembler& operator=(const H264Assembler&) = delete;

  // Takes the next packet in arrival order; answers the units it completed, oldest first
  // (the one its new timestamp ends, then its own when its marker ends it).
  std::vector<AccessUnit> push(const RtpPayload& packet);

  // The bytes held for the unit being built.
  std::size_t held() const { return unit_.size(); }

 private:
  void take_payload(std::span<const std::uint8_t> payload);
  void take_fragment(std::span<const std::uint8_t> payload);
  // Appends a NAL unit's start code and header, or false when the budget has no room for
  // it (then the unit is dropped).
  bool begin_nal(std::uint8_t header, std::size_t rest);
  bool append(std::span<const std::uint8_t> bytes);
  // Room for `more` bytes in unit_, taken from the budget; false when there is none.
  bool make_room(std::size_t more);
  void give_back_room();
  void drop_unfinished_fragment();
  void drop_unit();
  void finish(std::vector<AccessUnit>& out);

  const std::shared_ptr<SharedBudget> budget_;
  std::vector<std::uint8_t> unit_;
  // What unit_ holds of the budget: its capacity.
  std::size_t room_ = 0;
  // Where the fragmented NAL unit being built starts in unit_, while one is, and its type.
  std::optional<std::size_t> fragment_start_;
  std::uint8_t fragment_type_ = 0;
  std::optional<std::uint16_t> last_sequence_;
  std::optional<std::uint32_t> timestamp_;
  bool after_loss_ = false;
  // The unit passed the bound: its remaining packets are skipped.
  bool skipping_ = false;
};

}  // namespace kav::rtc
