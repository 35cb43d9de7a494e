#include "rtc/h264_assembler.h"

#include <algorithm>
#include <utility>

namespace kav::rtc {

namespace {

constexpr std::uint8_t start_code[] = {0, 0, 0, 1};
constexpr std::uint8_t nal_type_mask = 0x1f;
constexpr std::uint8_t forbidden_bit = 0x80;
constexpr std::uint8_t stap_a = 24;
constexpr std::uint8_t fu_a = 28;
constexpr int max_misorder = 100;

// A NAL unit header the decoder may be given: types 1 to 23 (0 and 24 to 31 are not NAL
// units of a stream, only of its packetization) and the forbidden bit clear. A packet, an
// aggregated NAL unit or a fragment's NAL unit with any other header is dropped.
bool decodable(std::uint8_t header) {
  const std::uint8_t type = header & nal_type_mask;
  return (header & forbidden_bit) == 0 && type >= 1 && type <= 23;
}

}  // namespace

std::vector<AccessUnit> H264Assembler::push(const RtpPayload& packet) {
  std::vector<AccessUnit> out;
  bool gap = false;
  if (last_sequence_) {
    const auto ahead = static_cast<std::int16_t>(packet.sequence - *last_sequence_);
    // The jitter buffer hands packets over in order: one a little behind is a repeat; one
    // far behind means the sender started its numbers again.
    if (ahead <= 0 && ahead > -max_misorder) return out;
    if (ahead != 1) {
      drop_unfinished_fragment();
      after_loss_ = true;
      gap = true;
    }
  }
  last_sequence_ = packet.sequence;
  if (timestamp_ && *timestamp_ != packet.timestamp) {
    // A new picture: the one before lost its marker.
    finish(out);
    skipping_ = false;
    // One gap may have taken the end of that picture and the start of this one.
    if (gap) after_loss_ = true;
  }
  timestamp_ = packet.timestamp;
  if (!skipping_) take_payload(packet.payload);
  if (packet.marker) {
    finish(out);
    skipping_ = false;
  }
  return out;
}

void H264Assembler::take_payload(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return;
  const std::uint8_t type = payload[0] & nal_type_mask;
  if (type == fu_a) {
    take_fragment(payload);
    return;
  }
  if ((payload[0] & forbidden_bit) != 0) return;
  if (decodable(payload[0])) {
    drop_unfinished_fragment();
    if (begin_nal(payload[0], payload.size() - 1)) append(payload.subspan(1));
    return;
  }
  if (type != stap_a) return;  // STAP-B, MTAP, FU-B: not in the packetization modes we take
  // Checked whole before anything is taken: a malformed aggregate is lost as a whole.
  for (std::size_t at = 1; at < payload.size();) {
    if (payload.size() - at < 2) {
      after_loss_ = true;
      return;
    }
    const std::size_t size = (std::size_t{payload[at]} << 8) | payload[at + 1];
    if (size == 0 || size > payload.size() - at - 2) {
      after_loss_ = true;
      return;
    }
    at += 2 + size;
  }
  drop_unfinished_fragment();
  for (std::size_t at = 1; at < payload.size();) {
    const std::size_t size = (std::size_t{payload[at]} << 8) | payload[at + 1];
    const auto nal = payload.subspan(at + 2, size);
    at += 2 + size;
    if (!decodable(nal[0])) continue;
    if (!begin_nal(nal[0], size - 1) || !append(nal.subspan(1))) return;
  }
}

void H264Assembler::take_fragment(std::span<const std::uint8_t> payload) {
  if (payload.size() < 2) return;
  const std::uint8_t indicator = payload[0];
  const std::uint8_t header = payload[1];
  const bool start = (header & 0x80) != 0;
  const bool end = (header & 0x40) != 0;
  const auto rest = payload.subspan(2);
  const auto nal_header = static_cast<std::uint8_t>((indicator & 0xe0) | (header & nal_type_mask));
  if (start) {
    // A start while a fragment is open: that one never ended.
    if (fragment_start_) {
      drop_unfinished_fragment();
      after_loss_ = true;
    }
    if (!decodable(nal_header)) return;
    const std::size_t at = unit_.size();
    if (!begin_nal(nal_header, rest.size())) return;
    fragment_start_ = at;
    fragment_type_ = header & nal_type_mask;
  } else if (!fragment_start_) {
    return;  // its start was lost (counted where the gap was seen)
  } else if (!decodable(nal_header) || (header & nal_type_mask) != fragment_type_) {
    // Not a piece of the NAL unit being built: that one cannot be finished.
    drop_unfinished_fragment();
    return;
  }
  if (!append(rest)) return;
  if (end) fragment_start_.reset();
}

H264Assembler::~H264Assembler() {
  give_back_room();
}

bool H264Assembler::begin_nal(std::uint8_t header, std::size_t rest) {
  // The whole NAL unit must fit, not only its header.
  if (!make_room(sizeof start_code + 1 + rest)) return false;
  unit_.insert(unit_.end(), std::begin(start_code), std::end(start_code));
  unit_.push_back(header);
  return true;
}

bool H264Assembler::append(std::span<const std::uint8_t> bytes) {
  if (!make_room(bytes.size())) return false;
  unit_.insert(unit_.end(), bytes.begin(), bytes.end());
  return true;
}

bool H264Assembler::make_room(std::size_t more) {
  const std::size_t needed = unit_.size() + more;
  if (needed <= room_) return true;
  // The unit grows by doubling, as a vector would, or by what the budget has left when
  // that is less (at least what it needs). The vector is given exactly that capacity, so
  // what the budget counts is what is allocated.
  const std::size_t doubled = std::max(needed, 2 * room_);
  const std::size_t taken = budget_->take_up_to(needed - room_, doubled - room_);
  if (taken == 0) {
    drop_unit();
    return false;
  }
  room_ += taken;
  unit_.reserve(room_);
  return true;
}

void H264Assembler::give_back_room() {
  budget_->give_back(std::exchange(room_, 0));
}

void H264Assembler::drop_unfinished_fragment() {
  if (!fragment_start_) return;
  unit_.resize(*fragment_start_);
  fragment_start_.reset();
  after_loss_ = true;
}

void H264Assembler::drop_unit() {
  // Released, not only cleared: the bound is about what we hold.
  std::vector<std::uint8_t>().swap(unit_);
  give_back_room();
  fragment_start_.reset();
  after_loss_ = true;
  skipping_ = true;
}

void H264Assembler::finish(std::vector<AccessUnit>& out) {
  drop_unfinished_fragment();
  if (unit_.empty()) return;
  // Handed over: from here on what holds it counts it (the viewer's queue does).
  out.push_back(AccessUnit{std::exchange(unit_, {}), after_loss_});
  give_back_room();
  after_loss_ = false;
}

}  // namespace kav::rtc
