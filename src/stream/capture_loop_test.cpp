#include "stream/capture_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture/fake_desktop_duplication.h"
#include "platform/capture/fake_secure_desktop.h"
#include "support/log_capture.h"

namespace kav::stream {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::AccessLost;
using platform::CapturedFrame;
using platform::CaptureOutcome;
using platform::MonitorInfo;
using platform::NoNewFrame;

// Each pixel takes four bytes and rows have no padding, so 64x48 gives a stride of 256 and 12288
// bytes. A zero width yields an empty buffer, which the encoder failure test uses.
CapturedFrame solid(std::uint32_t width, std::uint32_t height, std::uint8_t shade) {
  CapturedFrame frame;
  frame.width = width;
  frame.height = height;
  frame.stride = 4 * width;
  frame.bytes.assign(static_cast<std::size_t>(frame.stride) * height, shade);
  return frame;
}

// Looks for an H.264 start code 00 00 01 followed by a NAL header whose low five bits are 5, the
// IDR slice type: 0x65 & 0x1F is 5. A four-byte start code matches too, because it ends in the
// same three bytes. The bound i + 3 < size cannot underflow for units shorter than four bytes.
bool has_idr(const std::vector<std::uint8_t>& unit) {
  for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 5) {
      return true;
    }
  }
  return false;
}

struct Sample {
  Clock::duration at;  // since the loop's start
  Clock::duration duration;
  bool keyframe;
};

// Records each sample before reporting failure, so a loop that stopped at a failed write would
// show up in the sample counts. The time comes from a callable because the fixture's clock moves
// during the run.
class RecordingTrack final : public rtc::LocalVideoTrack {
 public:
  explicit RecordingTrack(std::function<Clock::duration()> at) : at_(std::move(at)) {}
  Status write_sample(std::span<const std::uint8_t> unit, std::chrono::nanoseconds d) override {
    samples.push_back({at_(), d, has_idr({unit.begin(), unit.end()})});
    return fail("closed");  // the loop ignores the result
  }
  void set_on_keyframe_request(std::function<void(rtc::KeyframeRequest)>) override {}
  std::vector<Sample> samples;

 private:
  std::function<Clock::duration()> at_;
};

// The displays differ in size, so the stored capture size tells which one is being captured.
const std::vector<MonitorInfo> two{{0, "A", "A", 64, 48, 0, 0, 1.0F, true},
                                   {1, "B", "B", 32, 32, 64, 0, 1.0F, false}};

struct CaptureLoop : ::testing::Test {
  CaptureLoop() {
    script->default_displays = two;
    controls.monitors = std::make_shared<MonitorsCell>(std::vector<MonitorInfo>{});
    track = std::make_shared<RecordingTrack>([this] { return now - start; });
    sender = std::make_shared<peer::SealedSender>("kav-control", [this](std::string text) {
      notices.push_back(std::move(text));
      return Status{};
    });
  }

  Clock::duration elapsed() const { return now - start; }

  // Runs the loop on this thread; `each` runs at every pause with the time since start.
  void run(std::function<void(Clock::duration)> each) {
    CaptureLoopArgs args = capture_loop_args(controls, track, start - 250ms);
    args.control_sender = sender;
    args.platform.make_duplicator = platform::fake_duplicator_factory(script);
    args.platform.list_monitors = [] { return std::vector<MonitorInfo>{two[0]}; };
    args.platform.secure_desktop = &secure;
    args.platform.now = [this] { return now; };
    args.platform.sleep = [this, each](Clock::duration d) {
      sleeps.push_back(d);
      now += d;
      each(elapsed());
    };
    run_capture_loop(std::move(args));
  }
  void stop_at(Clock::duration end, Clock::duration t) {
    if (t >= end) controls.stop->store(true);
  }

  std::shared_ptr<platform::FakeDuplicationScript> script =
      std::make_shared<platform::FakeDuplicationScript>();
  StreamControls controls = make_stream_controls();
  platform::FakeSecureDesktop secure;
  std::shared_ptr<RecordingTrack> track;
  std::shared_ptr<peer::SealedSender> sender;
  std::vector<std::string> notices;
  const Clock::time_point start = Clock::time_point(std::chrono::hours(1000));
  Clock::time_point now = start;
  std::vector<Clock::duration> sleeps;
  testing::LogCapture log{"kav_voda_agent::webrtc_peer"};
};

TEST(CaptureLoopTiming, DefaultsAreTheProducts) {
  const CaptureLoopTiming t;
  EXPECT_EQ(t.acquire_timeout, 33ms);
  EXPECT_EQ(t.error_pause, 150ms);
  EXPECT_EQ(t.error_log_period, 5s);
  EXPECT_EQ(t.access_lost_pause, 100ms);
  EXPECT_EQ(t.keyframe_gate, 500ms);
  EXPECT_EQ(t.periodic_keyframe, 10s);
  EXPECT_EQ(t.stats_window, 1s);
  EXPECT_EQ(t.stats_log_period, 10s);
}

TEST_F(CaptureLoop, FailedFirstOpenEndsTheLoop) {
  script->enumerations.push_back(fail("no outputs today"));
  run([](Clock::duration) { FAIL() << "the loop went on"; });
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{"error Screen capturer initialization failed: no outputs today"}));
  EXPECT_TRUE(controls.monitors->copy().empty());
  EXPECT_TRUE(track->samples.empty());
  EXPECT_EQ(script->timeouts, (std::vector<std::chrono::milliseconds>{33ms}));
}

// The open comes before the first look at the stop flag, so the display list is published although
// nothing is captured.
TEST_F(CaptureLoop, StopSetBeforeTheStartEndsBeforeTheFirstCycle) {
  controls.stop->store(true);
  run([](Clock::duration) { FAIL() << "a cycle ran"; });
  EXPECT_EQ(controls.monitors->copy(), two);  // the open's list replaced the session's
  EXPECT_EQ(script->capture_calls, 0);
}

TEST_F(CaptureLoop, IdleDesktopSendsNothingUntilThePeriodicKeyframe) {
  script->captures.push_back(CaptureOutcome(solid(64, 48, 0x40)));
  run([&](Clock::duration t) { stop_at(12s, t); });

  // The first picture is a keyframe; the idle desktop then costs nothing until 10 s
  // after it, when the last frame goes again as a keyframe.
  ASSERT_EQ(track->samples.size(), 2U);
  EXPECT_EQ(track->samples[0].at, 0s);
  EXPECT_TRUE(track->samples[0].keyframe);
  EXPECT_EQ(track->samples[0].duration, 33ms);  // the first lasts one interval
  EXPECT_TRUE(track->samples[1].keyframe);
  // In steps of 33 ms the first cycle at or past 10 s is at 304 * 33 = 10032 ms; the upper bound
  // allows one interval of lateness.
  EXPECT_GE(track->samples[1].at, 10s);
  EXPECT_LT(track->samples[1].at, 10s + 34ms);
  EXPECT_EQ(track->samples[1].duration, 5s);  // clamped
  EXPECT_EQ(controls.capture_width->load(), 64U);
  EXPECT_EQ(controls.capture_height->load(), 48U);
  EXPECT_EQ(controls.sent_fps->load(), 0U);  // the last window had no frame
  EXPECT_EQ(sleeps.front(), 33ms);

  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 3U);
  EXPECT_EQ(lines[0], "info Video encoder: capture 64x48 -> encode 64x48 @ 1500 kbps, 30 fps");
  EXPECT_EQ(lines[1], "info First video frame encoded after 250 ms");
  // The line of the window that held the periodic keyframe.
  EXPECT_TRUE(lines[2].starts_with("info Video stats: 1 fps sent, 0 skipped by rate control, "))
      << lines[2];
  EXPECT_TRUE(lines[2].ends_with(" kbps (target 1500 kbps @ 30 fps)")) << lines[2];
}

TEST_F(CaptureLoop, KeyframeRequestsWaitForTheGate) {
  // A changing desktop: a new frame every cycle, a small change each (a change of the
  // whole picture may make the encoder choose a keyframe of its own).
  for (int i = 0; i < 40; ++i) {
    // Each frame starts from the same plain picture, so just its own block of eight pixels and the
    // previous frame's block differ. The blocks are 32 bytes apart, eight to a 256-byte row; i = 9
    // paints pixels 8 to 15 of the second row.
    CapturedFrame frame = solid(64, 48, 0x40);
    for (int b = 0; b < 4 * 8; ++b) frame.bytes[static_cast<std::size_t>(i * 4 * 8 + b)] = 0xF0;
    script->captures.push_back(CaptureOutcome(std::move(frame)));
  }
  bool asked = false;
  run([&](Clock::duration t) {
    // First true at 231 ms, the seventh pause. Asking once matters: a repeated request would set
    // the flag again and spoil the check that the loop clears it.
    if (!asked && t >= 200ms) {
      asked = true;
      controls.keyframe_requested->store(true);
    }
    // Running past 1 s lets a stats window close, so the sent figures are filled in. The stop
    // falls at 1221 ms, after 37 cycles, so the 40 scripted frames do not run out.
    stop_at(1200ms, t);
  });
  // The encoder restarts its stream with a keyframe of its own once its first picture is
  // out (the second sample); the loop's are the first and the held-back request.
  std::vector<Clock::duration> keyframes;
  for (std::size_t i = 2; i < track->samples.size(); ++i) {
    if (track->samples[i].keyframe) keyframes.push_back(track->samples[i].at);
  }
  ASSERT_TRUE(track->samples.at(0).keyframe);
  // The request 0.2 s after the first keyframe is carried out once 0.5 s have passed.
  ASSERT_EQ(keyframes.size(), 1U);
  EXPECT_GE(keyframes[0], 500ms);
  EXPECT_LT(keyframes[0], 500ms + 34ms);
  EXPECT_FALSE(controls.keyframe_requested->load());
  EXPECT_NEAR(controls.sent_fps->load(), 30, 1);  // 33 ms cycles
  EXPECT_GT(controls.sent_kbps->load(), 0U);
}

TEST_F(CaptureLoop, DisplaySwitchRetriesUntilTheOpenWorks) {
  script->captures.push_back(CaptureOutcome(solid(64, 48, 1)));
  controls.selected_monitor->store(1);
  // The first open (index 0) works; the switch fails twice, then works.
  script->opens = {Status{}, fail("busy"), fail("busy"), Status{}};
  std::size_t samples_before_switch = 0;
  bool pushed = false;
  run([&](Clock::duration t) {
    // Keeps the sample count from the last pause before the second successful open; failed opens
    // do not appear in opened. The 32x32 picture is queued after that open, so the old display
    // cannot deliver it.
    if (script->opened.size() < 2) samples_before_switch = track->samples.size();
    if (script->opened.size() == 2 && !pushed) {
      pushed = true;
      script->captures.push_back(CaptureOutcome(solid(32, 32, 2)));
    }
    stop_at(300ms, t);
  });
  EXPECT_EQ(script->opened, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(controls.monitors->copy(), two);
  EXPECT_EQ(samples_before_switch, 1U);
  // After the switch: the old frame is gone (nothing re-sent), the new display's first
  // picture is a keyframe of its size.
  ASSERT_EQ(track->samples.size(), 2U);
  EXPECT_TRUE(track->samples[1].keyframe);
  EXPECT_EQ(controls.capture_width->load(), 32U);
  EXPECT_TRUE(log.starting_with("warning").empty());
}

// A layout change (or lost access) re-opens inside the capture: that open publishes its
// list as the switch's does, and a selected display that went away falls back to the last
// one, which becomes the selection.
TEST_F(CaptureLoop, EveryOpenPublishesItsListAndAGoneSelectionFallsBack) {
  std::vector<MonitorInfo> wider = two;
  wider[0].width = 96;
  wider[1].x = 96;
  const std::vector<MonitorInfo> only_first{two[0]};
  controls.selected_monitor->store(1);
  script->default_displays = wider;
  // Opens: at the start (index 0), the switch to 1, then the re-opens after each loss.
  script->enumerations = {two, two, only_first, Result<std::vector<MonitorInfo>>(fail("gone"))};
  script->captures = {CaptureOutcome(AccessLost{}), CaptureOutcome(AccessLost{})};
  // The list as each pause finds it.
  std::vector<std::vector<MonitorInfo>> published;
  run([&](Clock::duration t) {
    const auto now_published = controls.monitors->copy();
    if (published.empty() || published.back() != now_published) published.push_back(now_published);
    stop_at(500ms, t);
  });
  // 1. The first loss re-opens display 1 against a list without it: display 0 is captured
  //    and selected from then on.
  // 2. The second loss's re-open fails ("gone"); the next capture opens again, against the
  //    wider layout in which display 1 exists again: the stream stays on display 0.
  EXPECT_EQ(script->opened, (std::vector<std::uint64_t>{0, 1, 0, 0}));
  EXPECT_EQ(controls.selected_monitor->load(), 0U);
  EXPECT_EQ(published, (std::vector<std::vector<MonitorInfo>>{only_first, wider}));
  EXPECT_EQ(controls.monitors->copy(), wider);
  EXPECT_TRUE(log.starting_with("warning").empty());
}

// The removed display's last frame goes with it: the keyframe the loss asks for is a
// picture of the display now streamed, never the old one at the new one's size.
TEST_F(CaptureLoop, AFallBackDropsTheLastFrameOfTheDisplayThatWentAway) {
  controls.selected_monitor->store(1);
  script->enumerations = {two, two, std::vector<MonitorInfo>{two[0]}};
  // Display 1's picture, then quiet past the keyframe gate, then display 1 goes.
  script->captures = {CaptureOutcome(solid(32, 32, 2))};
  for (int i = 0; i < 20; ++i) script->captures.push_back(CaptureOutcome(NoNewFrame{}));
  for (auto outcome : {CaptureOutcome(AccessLost{}), CaptureOutcome(NoNewFrame{}),
                       CaptureOutcome(NoNewFrame{}), CaptureOutcome(solid(64, 48, 1))}) {
    script->captures.push_back(outcome);
  }
  run([&](Clock::duration t) { stop_at(1500ms, t); });
  EXPECT_EQ(script->opened, (std::vector<std::uint64_t>{0, 1, 0}));
  EXPECT_EQ(controls.selected_monitor->load(), 0U);
  // The picture of display 1, then the first one of display 0: nothing in between.
  ASSERT_EQ(track->samples.size(), 2U);
  EXPECT_TRUE(track->samples[0].keyframe);
  EXPECT_TRUE(track->samples[1].keyframe);
  EXPECT_EQ(controls.capture_width->load(), 64U);
}

TEST_F(CaptureLoop, SecureDesktopNoticesGoOutOnceEachWay) {
  run([&](Clock::duration t) {
    // Exact comparison works because an idle cycle pauses 33 ms: 66 ms is the second pause and 165
    // ms the fifth. The cycles around the changes must add no notices.
    if (t == 66ms) secure.set(true);
    if (t == 165ms) secure.set(false);
    stop_at(300ms, t);
  });
  EXPECT_EQ(
      notices,
      (std::vector<std::string>{
          R"({"type":"uac_prompt_detected","active":true,"message":"Windows Secure Desktop / UAC prompt is active; customer approval required locally."})",
          R"({"type":"uac_prompt_detected","active":false,"message":"Returned to standard Windows desktop."})"}));
  EXPECT_FALSE(controls.secure_desktop->load());
}

TEST_F(CaptureLoop, FrameRateAndCaptureFailuresSetThePauses) {
  struct Case {
    std::uint32_t target;
    Clock::duration interval;
  };
  // Targets outside the range are held at its ends: 0 gives 200 ms, which is 5 fps, and 1000 gives
  // 16 ms, which is 1000 / 60 cut to whole milliseconds.
  for (const Case& c : {Case{0, 200ms}, Case{30, 33ms}, Case{1000, 16ms}}) {
    controls.target_fps->store(c.target);
    controls.stop->store(false);
    sleeps.clear();
    run([&](Clock::duration) { controls.stop->store(true); });
    EXPECT_EQ(sleeps, (std::vector<Clock::duration>{c.interval})) << c.target;
  }

  controls.target_fps->store(30);
  controls.stop->store(false);
  controls.keyframe_requested->store(false);
  sleeps.clear();
  script->captures = {fail("the desktop is away"), CaptureOutcome(AccessLost{})};
  int pauses = 0;
  run([&](Clock::duration) {
    if (++pauses == 4) controls.stop->store(true);
  });
  // error: 150 ms and no pacing left; access lost: 100 ms, then a keyframe is due.
  EXPECT_EQ(sleeps, (std::vector<Clock::duration>{150ms, 100ms, 33ms, 33ms}));
  // Cleared before the run, so the access loss must have set it; no picture arrives in this run to
  // use it up.
  EXPECT_TRUE(controls.keyframe_requested->load());
  EXPECT_EQ(log.starting_with("warning"),
            (std::vector<std::string>{"warning Capture loop error: the desktop is away"}));
}

TEST_F(CaptureLoop, AnErrorThatLastsIsLoggedEveryFewSecondsWithTheCountLeftOut) {
  // 12 s of one error (one every 150 ms), then another, then frames again.
  for (int i = 0; i < 80; ++i) script->captures.push_back(fail("the desktop is locked"));
  script->captures.push_back(fail("another"));
  run([&](Clock::duration t) { stop_at(12300ms, t); });
  EXPECT_EQ(log.starting_with("warning"),
            (std::vector<std::string>{
                "warning Capture loop error: the desktop is locked",
                // at 5.1 s: the 33 of 0.15 s to 4.95 s were left out; at 10.2 s the next 33
                "warning Capture loop error: the desktop is locked (33 more not written)",
                "warning Capture loop error: the desktop is locked (33 more not written)",
                "warning Capture loop error: another",
            }));
}

TEST_F(CaptureLoop, FailedFirstEncoderEndsTheLoopWithTheFrameSize) {
  script->captures.push_back(CaptureOutcome(solid(0, 48, 0)));
  run([](Clock::duration) {});
  // The frame's size is stored even though no encoder could be made for it.
  EXPECT_EQ(controls.capture_width->load(), 0U);
  EXPECT_EQ(controls.capture_height->load(), 48U);
  const auto errors = log.starting_with("error");
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_TRUE(errors[0].starts_with("error Encoder init failed: ")) << errors[0];
  EXPECT_TRUE(track->samples.empty());
}

}  // namespace
}  // namespace kav::stream
