/*
 * Feeds hand-written RTP packets to an H264Assembler and compares the units it gives out, byte for
 * byte and with their loss flag, against Annex B bytes built here. A table covers the packet forms
 * and the kinds of loss, with a new assembler for each row. Two further tests use a small
 * SharedBudget and watch what is taken from it: one grows units past the bound, the other makes
 * several assemblers compete for the same room. In those two the state an assembler keeps between
 * pushes is part of what is checked, so the order of the pushes matters.
 */
#include "rtc/h264_assembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kav::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Owns its payload bytes, since RtpPayload holds only a span: the packets have to outlive the push
// that reads them.
struct Sent {
  std::uint16_t sequence;
  std::uint32_t timestamp;
  bool marker;
  Bytes payload;
};

// The defaulted comparison covers both the bytes and the flag, so one EXPECT_EQ on a vector also
// catches a missing or an extra unit.
struct Got {
  Bytes data;
  bool after_loss;
  bool operator==(const Got&) const = default;
};

// Joins the units of all the pushes in the order they came out, so a test can't tell which packet
// completed which unit. The assembler is the caller's: a second call goes on from the sequence
// number, timestamp and loss state of the first.
std::vector<Got> assemble(H264Assembler& assembler, const std::vector<Sent>& packets) {
  std::vector<Got> out;
  for (const auto& p : packets) {
    for (auto& unit : assembler.push({p.sequence, p.timestamp, p.marker, p.payload})) {
      out.push_back({std::move(unit.data), unit.discontinuity});
    }
  }
  return out;
}

// Uses the four-byte start code before each NAL unit, as begin_nal does; a three-byte one would be
// valid Annex B but would fail the comparison.
Bytes annex_b(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const auto& nal : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

// The assembler looks only at the first byte of each: its low five bits give types 7, 8, 5 and 1
// for these four, all within the 1 to 23 it accepts. The bytes after it are carried through
// unread.
const Bytes sps = {0x67, 0x42, 0x00, 0x1f};
const Bytes pps = {0x68, 0xce, 0x3c};
const Bytes idr = {0x65, 0x88, 0x84, 0x21, 0x43, 0x10, 0x20};
const Bytes slice = {0x41, 0x9a, 0x02};

// FU-A pieces of `nal` (header byte first), `piece` bytes of its body each.
std::vector<Bytes> fragments(const Bytes& nal, std::size_t piece) {
  std::vector<Bytes> out;
  // Starts at 1 because the NAL header isn't sent as such: the receiver rebuilds it from the two
  // FU-A bytes. With the 7 bytes of idr and pieces of 2, `at` is 1, 3 and 5, which gives three
  // packets.
  for (std::size_t at = 1; at < nal.size(); at += piece) {
    std::uint8_t header = nal[0] & 0x1f;
    if (at == 1) header |= 0x80;
    // A body that fits in one piece gets both the start and the end bit. For idr the three headers
    // come out as 0x85, 0x05 and 0x45.
    if (at + piece >= nal.size()) header |= 0x40;
    // The indicator keeps the top three bits of the NAL header and puts 28 in place of its type:
    // 0x65 becomes 0x7c.
    Bytes p{static_cast<std::uint8_t>((nal[0] & 0xe0) | 28), header};
    p.insert(p.end(), nal.begin() + static_cast<long>(at),
             nal.begin() + static_cast<long>(std::min(nal.size(), at + piece)));
    out.push_back(p);
  }
  return out;
}

TEST(H264Assembler, RebuildsUnitsFromEachPacketizationAndMarksLosses) {
  const auto idr_pieces = fragments(idr, 2);
  ASSERT_EQ(idr_pieces.size(), 3u);
  // The aggregate's type byte, then sps and pps, each behind a two-byte big-endian size (4 and 3).
  const Bytes stap = {24, 0, 4, 0x67, 0x42, 0x00, 0x1f, 0, 3, 0x68, 0xce, 0x3c};
  struct Case {
    const char* name;
    std::vector<Sent> packets;
    std::vector<Got> units;
  };
  // The step between sequence numbers is taken as a signed 16-bit value: 65535 to 0 is 1, so no
  // loss; 10 to 9 is -1, a repeat; 5000 to 10 is -4990, too far back for a repeat, so it counts as
  // a loss. In the row with the lost middle fragment, the step from 2 to 4 cuts the unit back to
  // sps, and the end piece that follows finds no open fragment and is ignored.
  const Case cases[] = {
      {"single NAL units, the marker ends the unit",
       {{1, 90, false, sps}, {2, 90, false, pps}, {3, 90, true, idr}},
       {{annex_b({sps, pps, idr}), false}}},
      {"an aggregate and fragments",
       {{1, 90, false, stap},
        {2, 90, false, idr_pieces[0]},
        {3, 90, false, idr_pieces[1]},
        {4, 90, true, idr_pieces[2]}},
       {{annex_b({sps, pps, idr}), false}}},
      {"a new timestamp ends a unit whose marker was not sent",
       {{1, 90, false, slice}, {2, 180, true, slice}},
       {{annex_b({slice}), false}, {annex_b({slice}), false}}},
      {"a lost middle fragment drops that NAL unit and marks the unit",
       {{1, 90, false, sps},
        {2, 90, false, idr_pieces[0]},
        {4, 90, true, idr_pieces[2]},
        {5, 180, true, slice}},
       {{annex_b({sps}), true}, {annex_b({slice}), false}}},
      {"a fragment that starts again before it ended",
       {{1, 90, false, idr_pieces[0]},
        {2, 90, false, idr_pieces[0]},
        {3, 90, false, idr_pieces[1]},
        {4, 90, true, idr_pieces[2]}},
       {{annex_b({idr}), true}}},
      {"repeats and packets from behind are ignored",
       {{10, 90, false, sps}, {10, 90, false, sps}, {9, 90, false, pps}, {11, 90, true, idr}},
       {{annex_b({sps, idr}), false}}},
      {"numbers started again far behind",
       {{5000, 90, true, slice}, {10, 180, true, slice}},
       {{annex_b({slice}), false}, {annex_b({slice}), true}}},
      {"sequence numbers wrap",
       {{65535, 90, false, sps}, {0, 90, true, idr}},
       {{annex_b({sps, idr}), false}}},
      {"a malformed aggregate is dropped whole",
       {{1, 90, false, {24, 0, 9, 0x67}}, {2, 90, true, idr}},
       {{annex_b({idr}), true}}},
      {"a unit lost whole marks the next one",
       {{1, 90, true, slice}, {3, 180, true, slice}},
       {{annex_b({slice}), false}, {annex_b({slice}), true}}},
      {"one gap that takes the end of a unit and the start of the next marks both",
       {{1, 90, false, sps}, {4, 180, true, slice}},
       {{annex_b({sps}), true}, {annex_b({slice}), true}}},
      {"what is no NAL unit of a stream is dropped, alone or aggregated",
       {{1, 90, false, {0x00, 0x11}},
        {2, 90, false, {0xe1, 0x22}},
        {3, 90, false, {24,   0, 2, 0x00, 0x11, 0, 2, 0xe1, 0x22, 0,    2,   0x78,
                        0x33, 0, 2, 0x7f, 0x44, 0, 4, 0x67, 0x42, 0x00, 0x1f}},
        {4, 90, true, slice}},
       {{annex_b({sps, slice}), false}}},
      {"fragments of what is no NAL unit of a stream are dropped",
       {{1, 90, false, {0x7c, 0x80, 0x11}},  // type 0 inside
        {2, 90, false, {0x7c, 0x40, 0x12}},
        {3, 90, false, {0x7c, 0xdc, 0x13}},  // type 28 inside
        {4, 90, false, {0xfc, 0xc5, 0x14}},  // the forbidden bit
        {5, 90, true, slice}},
       {{annex_b({slice}), false}}},
      {"a fragment whose type changes is dropped and marks the unit",
       {{1, 90, false, sps},
        {2, 90, false, idr_pieces[0]},
        {3, 90, false, {0x7c, 0x01, 0x99}},
        {4, 90, false, idr_pieces[2]},
        {5, 90, true, slice}},
       {{annex_b({sps, slice}), true}}},
      {"the forbidden bit in a fragment being built drops it",
       {{1, 90, false, idr_pieces[0]},
        {2,
         90,
         false,
         {static_cast<std::uint8_t>(idr_pieces[1][0] | 0x80), idr_pieces[1][1], idr_pieces[1][2]}},
        {3, 90, false, idr_pieces[2]},
        {4, 90, true, slice}},
       {{annex_b({slice}), true}}},
      {"fragments without their start, empty and unknown payloads are skipped",
       {{1, 90, false, idr_pieces[1]},
        {2, 90, false, {}},
        {3, 90, false, {25, 1}},
        {4, 90, true, slice}},
       {{annex_b({slice}), false}}},
  };
  for (const auto& c : cases) {
    // Made anew for each row: a sequence number or loss flag left from the row before would change
    // the result. The default argument also gives each one its own budget.
    H264Assembler assembler;
    EXPECT_EQ(assemble(assembler, c.packets), c.units) << c.name;
  }
}

TEST(H264Assembler, AUnitPastTheBoundIsDroppedAndTheNextMarked) {
  // The start packet takes 4 + 1 + 1198 = 1203 bytes and each middle one adds 1198: 2401, 3599,
  // then 4797, which is past 4096. So the third middle packet drops the unit and the rest are
  // skipped.
  constexpr std::size_t bound = 4096;
  auto budget = std::make_shared<SharedBudget>(bound);
  H264Assembler assembler(budget);
  // A fragment that starts and never ends.
  Bytes middle(1200, 0xab);
  middle[0] = 0x7c;  // FU-A of an IDR slice
  middle[1] = 0x05;  // neither its start nor its end
  Bytes start = middle;
  start[1] |= 0x80;
  // Runs on without a gap through the whole test, so the loss marks below can come only from the
  // dropped units.
  std::uint16_t sequence = 0;
  EXPECT_TRUE(assembler.push({sequence++, 90, false, start}).empty());
  std::size_t most = 0;
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(assembler.push({sequence++, 90, false, middle}).empty());
    // Sampled after each push because the peak is what counts: once the unit is dropped its room
    // is given back, and a reading after the loop would say nothing about the bound.
    most = std::max(most, budget->taken());
  }
  EXPECT_LE(most, bound);
  // The rest of that picture is skipped, even a complete NAL unit of it.
  EXPECT_TRUE(assembler.push({sequence++, 90, true, slice}).empty());
  EXPECT_EQ(assembler.held(), 0u);
  EXPECT_EQ(budget->taken(), 0u);
  // The marker before this ended the skipping, but with no unit to hand out the loss flag stayed
  // set, and this unit carries it.
  const auto next = assemble(assembler, {{sequence++, 180, true, idr}});
  EXPECT_EQ(next, (std::vector<Got>{{annex_b({idr}), true}}));
  // A picture that never gets its marker is bounded the same way.
  for (int i = 0; i < 1000; ++i) {
    // Each slice costs 7 bytes with its start code, so 585 of them fit (4095 bytes) and the next
    // one drops the unit.
    EXPECT_TRUE(assembler.push({sequence++, 270, false, slice}).empty());
    most = std::max(most, budget->taken());
  }
  EXPECT_LE(most, bound);
  // No marker came this time: the new timestamp alone ends the skipping, before the payload is
  // taken.
  EXPECT_EQ(assemble(assembler, {{sequence++, 360, true, idr}}),
            (std::vector<Got>{{annex_b({idr}), true}}));
  EXPECT_EQ(budget->taken(), 0u);
}

// The tracks of one connection share one budget: what one unit holds is not there for the
// others, and a unit handed over gives its room back.
TEST(H264Assembler, TheAssemblersOfOneConnectionShareTheirBudget) {
  constexpr std::size_t bound = 4096;
  auto budget = std::make_shared<SharedBudget>(bound);
  H264Assembler first(budget);
  H264Assembler second(budget);
  Bytes big(3000, 0x11);
  // Type 1, so the packet is read as a single NAL unit and its bytes go into the unit as they are,
  // behind a start code.
  big[0] = 0x41;
  EXPECT_TRUE(first.push({1, 90, false, big}).empty());
  EXPECT_GE(budget->taken(), big.size());
  // Half the bound does not fit beside it: that unit is dropped, and the next is marked.
  Bytes half(bound / 2, 0x22);
  half[0] = 0x41;
  // The first unit holds at least 3004 of the 4096 bytes, which leaves at most 1092 for the 2052
  // needed here. The marker closes the picture with nothing to hand out.
  EXPECT_TRUE(second.push({1, 90, true, half}).empty());
  EXPECT_EQ(second.held(), 0u);
  // The first one's unit goes out whole and gives its room back; then the second's fits.
  EXPECT_EQ(assemble(first, {{2, 90, true, slice}}),
            (std::vector<Got>{{annex_b({big, slice}), false}}));
  EXPECT_EQ(budget->taken(), 0u);
  // Needs both the room the first assembler gave back and the end of skipping; the flag is still
  // set from the unit dropped before.
  EXPECT_EQ(assemble(second, {{2, 180, true, half}}), (std::vector<Got>{{annex_b({half}), true}}));
  // An assembler that goes away with a unit half built gives its room back too.
  {
    // The scope ends with no marker sent, so only the destructor can give the room back.
    H264Assembler third(budget);
    EXPECT_TRUE(third.push({1, 90, false, big}).empty());
    EXPECT_GT(budget->taken(), 0u);
  }
  EXPECT_EQ(budget->taken(), 0u);
}

}  // namespace
}  // namespace kav::rtc
