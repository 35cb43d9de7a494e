#include "rtc/video_track_gst.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include "rtc/testing/rtc_testing.h"

namespace kav::rtc {
namespace {

// The sanitizer builds keep freed memory in quarantine (address) or shadow what is held
// several times over (thread), so their resident size says nothing about what we hold.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool resident_size_tells = false;
#else
constexpr bool resident_size_tells = true;
#endif

// What the process holds, without the free memory the allocator would otherwise keep.
std::size_t resident_bytes() {
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// One incoming H.264 track of the remote host: its RTP packets go straight into the pad our
// layer takes the track from.
struct HostTrack {
  gst::ObjectPtr<GstPad> pad;
  std::shared_ptr<GstRemoteTrack> track;
  std::uint32_t ssrc = 0;
  std::uint16_t sequence = 1000;
};

// The remote host's side of the incoming H.264 tracks of one connection, which share the
// connection's budget for the units being built.
class IncomingH264Track : public ::testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    pipeline_.reset(gst_pipeline_new(nullptr));
    gst_object_ref_sink(pipeline_.get());
    ASSERT_NE(gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    ASSERT_NO_FATAL_FAILURE(add_track());
    track_ = tracks_[0].track;
  }

  void TearDown() override {
    if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  }

  void add_track() {
    HostTrack host;
    host.ssrc = static_cast<std::uint32_t>(7 + tracks_.size());
    host.pad.reset(gst_pad_new(nullptr, GST_PAD_SRC));
    gst_object_ref_sink(host.pad.get());
    gst_pad_set_active(host.pad.get(), TRUE);
    gst_pad_push_event(host.pad.get(), gst_event_new_stream_start("host"));
    gst::CapsPtr caps(gst_caps_from_string(
        fmt::format(
            "application/"
            "x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96,ssrc=(uint){}",
            host.ssrc)
            .c_str()));
    gst_pad_push_event(host.pad.get(), gst_event_new_caps(caps.get()));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(host.pad.get(), gst_event_new_segment(&segment));

    auto track = GstRemoteTrack::create(pipeline_.get(), host.pad.get(),
                                        EventPoster(runtime_.executor()), unit_budget_);
    ASSERT_TRUE(track.has_value()) << track.error().long_form();
    host.track = *track;
    host.track->set_on_rtp_packet([this](RtpPacketInfo) { ++packets_; });
    host.track->set_on_access_unit([this](AccessUnit unit) {
      std::lock_guard lock(mutex_);
      units_.push_back(std::move(unit));
    });
    tracks_.push_back(std::move(host));
  }

  void send(std::uint32_t timestamp, bool marker, const std::vector<std::uint8_t>& payload,
            std::size_t track = 0) {
    HostTrack& host = tracks_[track];
    GstBuffer* buffer = gst_rtp_buffer_new_allocate(static_cast<guint>(payload.size()), 0, 0);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
    gst_rtp_buffer_set_payload_type(&rtp, 96);
    gst_rtp_buffer_set_ssrc(&rtp, host.ssrc);
    gst_rtp_buffer_set_seq(&rtp, host.sequence++);
    gst_rtp_buffer_set_timestamp(&rtp, timestamp);
    gst_rtp_buffer_set_marker(&rtp, marker);
    std::copy(payload.begin(), payload.end(),
              static_cast<std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp)));
    gst_rtp_buffer_unmap(&rtp);
    ++sent_;
    ASSERT_EQ(gst_pad_push(host.pad.get(), buffer), GST_FLOW_OK);
  }

  bool all_handled() {
    return testing::wait_until([&] { return packets_ == sent_; });
  }

  std::vector<AccessUnit> units() {
    std::lock_guard lock(mutex_);
    return units_;
  }

  testing::TestRuntime runtime_;
  gst::ObjectPtr<GstElement> pipeline_;
  std::shared_ptr<SharedBudget> unit_budget_ = make_access_unit_budget();
  std::vector<HostTrack> tracks_;
  std::shared_ptr<GstRemoteTrack> track_;
  std::size_t sent_ = 0;
  std::atomic<std::size_t> packets_{0};
  std::mutex mutex_;
  std::vector<AccessUnit> units_;
};

TEST_F(IncomingH264Track, AFragmentThatNeverEndsDoesNotGrowMemory) {
  const std::vector<std::uint8_t> slice = {0x65, 0x88, 0x84, 0x21};
  send(0, true, slice);
  ASSERT_TRUE(testing::wait_until([&] { return units().size() == 1; }));
  EXPECT_EQ(units()[0].data, (std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21}));
  const std::size_t before = resident_bytes();

  // A fragment of one picture that starts and goes on for 128 MiB, never ended, no marker.
  std::vector<std::uint8_t> fragment(1200, 0x5a);
  fragment[0] = 0x7c;
  fragment[1] = 0x85;
  send(90, false, fragment);
  fragment[1] = 0x05;
  const std::size_t flood = std::size_t{128} << 20;
  for (std::size_t sent = 0; sent < flood; sent += fragment.size()) send(90, false, fragment);
  ASSERT_TRUE(all_handled());
  const std::size_t during = resident_bytes();

  // The next picture comes through, marked as following a loss, and nothing of the
  // flood before it.
  send(180, true, slice);
  ASSERT_TRUE(all_handled());
  ASSERT_TRUE(testing::wait_until([&] { return units().size() >= 2; }));
  ASSERT_EQ(units().size(), 2u) << "a unit of the flood was handed over";
  EXPECT_TRUE(units()[1].discontinuity);
  EXPECT_EQ(units()[1].data, units()[0].data);
  const std::size_t after = resident_bytes();
  std::printf("resident: %zu MiB before, %zu MiB after the flood, %zu MiB at the next picture\n",
              before >> 20, during >> 20, after >> 20);
  if (resident_size_tells) {
    // What one unit may hold, and what the allocator keeps of it.
    EXPECT_LT(during, before + 2 * max_access_unit_size);
    EXPECT_LT(after, before + 2 * max_access_unit_size);
  }
}

// A host that opens eight tracks and holds a never-ending fragment just below the bound on
// each gets one budget, not eight: the process grows by about one unit's bound.
TEST_F(IncomingH264Track, EightTracksHoldingNearLimitUnitsShareOneBound) {
  for (int i = 1; i < 8; ++i) ASSERT_NO_FATAL_FAILURE(add_track());
  const std::size_t before = resident_bytes();
  std::vector<std::uint8_t> fragment(1200, 0x5a);
  fragment[0] = 0x7c;
  const std::size_t near_limit = max_access_unit_size - 64 * 1024;
  for (std::size_t track = 0; track < tracks_.size(); ++track) {
    fragment[1] = 0x85;
    send(90, false, fragment, track);
    fragment[1] = 0x05;
    for (std::size_t sent = fragment.size(); sent + fragment.size() < near_limit;
         sent += fragment.size()) {
      send(90, false, fragment, track);
    }
  }
  ASSERT_TRUE(all_handled());
  const std::size_t during = resident_bytes();
  std::printf("resident: %zu MiB before, %zu MiB with 8 tracks each holding a unit\n", before >> 20,
              during >> 20);
  EXPECT_LE(unit_budget_->taken(), max_access_unit_size);
  if (resident_size_tells) {
    EXPECT_LT(during, before + max_access_unit_size + (4 << 20));
  }
  EXPECT_TRUE(units().empty());
}

}  // namespace
}  // namespace kav::rtc
