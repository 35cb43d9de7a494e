// Desktop capture on X11 and the capture-and-encode loop, at 1920x1080. Runs on the X
// display named by DISPLAY (for example under xvfb-run with a 1920x1080x24 screen).
//
// 1. One grab through our duplication layer (damage check, layout check, MIT-SHM grab into
//    a pooled segment the frame views) against a bare XShmGetImage of the same rectangle,
//    each after the same one-pixel change of the screen; separately and interleaved.
// 2. The capture loop for a few seconds at 30 fps on a desktop that changes all the time:
//    CPU time of the process per second of video (encoder included) and the latency from
//    the start of the grab to the sample handed to the track; against capture, conversion
//    and encoding called directly in the same run.

#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "platform/capture/desktop_duplication.h"
#include "stream/capture_loop.h"
#include "stream/video_encoder.h"

// Last: Xlib defines macros (Status, True, None) that would clash with our headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#undef Status

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A second client that changes the screen.
class Painter {
 public:
  Painter() : d_(XOpenDisplay(nullptr)) {
    if (d_ == nullptr) return;
    // The graphics context belongs to the root window, the same drawable that change() fills and
    // the grabs read.
    gc_ = XCreateGC(d_, DefaultRootWindow(d_), 0, nullptr);
    // By default, drawing into a window is clipped by its children. With IncludeInferiors the fill
    // goes through them, so the visible screen changes even where another client's window covers
    // the root.
    XSetSubwindowMode(d_, gc_, IncludeInferiors);
  }
  ~Painter() {
    // When the display did not open, the constructor returned before it made gc_, so there is
    // nothing to release. Otherwise the context goes first, because freeing it needs the open
    // connection.
    if (d_ != nullptr) {
      XFreeGC(d_, gc_);
      XCloseDisplay(d_);
    }
  }
  bool ok() const { return d_ != nullptr; }
  // Needs ok(). Returns only when the change is on the screen, so a grab that starts afterwards on
  // another connection meets it.
  void change(int x, int y, unsigned w, unsigned h) {
    // The colour moves on by a fixed step that is never zero modulo 2^24, so two fills in a row
    // always differ: the first is 0x010203, the second 0x020406. The mask keeps the pixel value
    // within 24 bits while colour_ itself runs on.
    XSetForeground(d_, gc_, (colour_ += 0x010203) & 0xFFFFFF);
    XFillRectangle(d_, DefaultRootWindow(d_), gc_, x, y, w, h);
    // Each client has its own connection, and the server promises no order between them. Waiting
    // here for the server to finish the fill is what puts the change before the grab; a flush
    // would only send the request.
    XSync(d_, False);
  }

 private:
  Display* d_;
  GC gc_{};
  unsigned long colour_ = 0;
};

// Google Benchmark 1.7 takes the iteration count and the counters of a benchmark's first
// repetition as those of all of them: a first repetition that reports an error (a set-up
// refused on a loaded machine: an X connection, a shared-memory segment) ends the program
// with a failed check or a crash, and the loop figures with it. So no run here ever reports
// one. What a benchmark needs is set up once, before any repetition, and tried again a few
// times when the machine refuses it; a benchmark whose set-up never works is left out with
// a line that says why. A grab that brings no frame is tried again within its iteration.
//
// KAV_BENCH_FAIL_FIRST_SETUP=1 makes the first try of every set-up fail, to show that.
bool fail_first_setup() {
  const char* value = std::getenv("KAV_BENCH_FAIL_FIRST_SETUP");
  return value != nullptr && std::string(value) == "1";
}

// Makes a T with `make` (an empty text: it worked), up to `tries` times, 200 ms apart.
template <class T, class Make>
std::unique_ptr<T> set_up(const char* what, Make make, int tries = 10) {
  std::string why;
  for (int i = 0; i < tries; ++i) {
    if (i > 0) std::this_thread::sleep_for(200ms);
    auto made = std::make_unique<T>();
    why = i == 0 && fail_first_setup() ? "forced failure of the first set-up" : make(*made);
    if (why.empty()) {
      if (i > 0) std::fprintf(stderr, "%s: set up at try %d\n", what, i + 1);
      return made;
    }
    std::fprintf(stderr, "%s: set-up failed (try %d of %d): %s\n", what, i + 1, tries, why.c_str());
  }
  std::fprintf(stderr, "%s: not run, its set-up failed %d times: %s\n", what, tries, why.c_str());
  return nullptr;
}

// Opens display 0; answers why it could not.
std::string open_first_display(kav::platform::DesktopDuplicator& duplicator) {
  auto opened = duplicator.open_output_duplication(0);
  return opened ? std::string() : opened.error().long_form();
}

// A capture that answers a frame: tried again (after the same change of the screen) when
// a loaded machine lets the damage notice come after the time-out; `misses` counts those.
template <class Change>
std::optional<kav::platform::CapturedFrame> grab_frame(kav::platform::DesktopDuplicator& duplicator,
                                                       Change change, int& misses) {
  for (int i = 0; i < 20; ++i) {
    auto outcome = duplicator.capture_desktop_frame();
    if (outcome && std::holds_alternative<kav::platform::CapturedFrame>(*outcome)) {
      return std::get<kav::platform::CapturedFrame>(std::move(*outcome));
    }
    ++misses;
    change();
  }
  return std::nullopt;
}

struct OursSetup {
  Painter painter;
  std::unique_ptr<kav::platform::DesktopDuplicator> duplicator;

  std::string make() {
    if (!painter.ok()) return "no X display";
    duplicator = kav::platform::make_desktop_duplicator({}, 33ms);
    if (auto why = open_first_display(*duplicator); !why.empty()) return why;
    (void)duplicator->capture_desktop_frame();  // the first frame after the open
    return {};
  }
};

void grab_ours(benchmark::State& state, OursSetup& setup) {
  int i = 0;
  int misses = 0;
  int lost = 0;
  const auto change = [&] { setup.painter.change(i++ % 1900, 500, 1, 1); };
  for (auto _ : state) {
    state.PauseTiming();
    change();
    state.ResumeTiming();
    auto frame = grab_frame(*setup.duplicator, change, misses);
    if (!frame) {
      ++lost;
      continue;
    }
    benchmark::DoNotOptimize(frame->pixels().data());
  }
  state.counters["misses"] = misses;
  state.counters["lost"] = lost;
}

// A bare MIT-SHM grab of the screen's top-left 1920x1080 into one segment.
class BareGrab {
 public:
  BareGrab() : d_(XOpenDisplay(nullptr)) {
    if (d_ == nullptr) return;
    const int screen = DefaultScreen(d_);
    image_ = XShmCreateImage(d_, DefaultVisual(d_, screen), DefaultDepth(d_, screen), ZPixmap,
                             nullptr, &segment_, 1920, 1080);
    if (image_ == nullptr) return;
    // A machine out of segments refuses one: this peer is then not ok() (rather than
    // attaching a segment that is not there).
    segment_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(image_->bytes_per_line) * 1080,
                            IPC_CREAT | 0600);
    if (segment_.shmid < 0) return;
    void* address = shmat(segment_.shmid, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(segment_.shmid, IPC_RMID, nullptr);
      return;
    }
    segment_.shmaddr = image_->data = static_cast<char*>(address);
    XShmAttach(d_, &segment_);
    XSync(d_, False);
    shmctl(segment_.shmid, IPC_RMID, nullptr);
    attached_ = true;
  }
  ~BareGrab() {
    if (d_ == nullptr) return;
    if (attached_) XShmDetach(d_, &segment_);
    if (image_ != nullptr) XDestroyImage(image_);
    if (segment_.shmaddr != nullptr) shmdt(segment_.shmaddr);
    XCloseDisplay(d_);
  }
  BareGrab(const BareGrab&) = delete;
  BareGrab& operator=(const BareGrab&) = delete;
  bool ok() const { return attached_; }
  void grab(bool copy) {
    XShmGetImage(d_, DefaultRootWindow(d_), image_, 0, 0, AllPlanes);
    if (copy) {
      // What a frame that owns its bytes costs on top: one tight copy out of the segment.
      const auto* source = reinterpret_cast<const std::uint8_t*>(image_->data);
      std::vector<std::uint8_t> bytes(source, source + std::size_t{1920} * 4 * 1080);
      benchmark::DoNotOptimize(bytes.data());
    }
    benchmark::DoNotOptimize(image_->data);
  }

 private:
  Display* d_;
  XShmSegmentInfo segment_{};
  XImage* image_ = nullptr;
  bool attached_ = false;
};

struct BareSetup {
  Painter painter;
  std::unique_ptr<BareGrab> bare;

  std::string make() {
    bare = std::make_unique<BareGrab>();
    return painter.ok() && bare->ok() ? std::string() : "no X display or no shared memory";
  }
};

void grab_bare(benchmark::State& state, BareSetup& setup, bool copy) {
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    setup.painter.change(i++ % 1900, 500, 1, 1);
    state.ResumeTiming();
    setup.bare->grab(copy);
  }
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

struct InterleavedSetup {
  Painter painter;
  std::unique_ptr<BareGrab> bare;
  std::unique_ptr<BareGrab> pair[2];
  std::unique_ptr<kav::platform::DesktopDuplicator> duplicator;

  std::string make() {
    bare = std::make_unique<BareGrab>();
    pair[0] = std::make_unique<BareGrab>();
    pair[1] = std::make_unique<BareGrab>();
    if (!painter.ok() || !bare->ok() || !pair[0]->ok() || !pair[1]->ok()) {
      return "no X display or no shared memory";
    }
    duplicator = kav::platform::make_desktop_duplicator({}, 33ms);
    return open_first_display(*duplicator);
  }
};

// Ours and the bare grabs in turn in one loop, each after the same one-pixel change, so
// that all meet the same load; the order rotates. With `hold`, ours keeps the previous
// frame while the next is grabbed, as the capture loop does, so it grabs into two
// segments in turn; the second bare peer does the same with two segments of its own.
void grab_interleaved(benchmark::State& state, InterleavedSetup& setup, bool hold) {
  kav::platform::CapturedFrame held;
  std::vector<double> times[3];
  int i = 0;
  int next_of_pair = 0;
  int misses = 0;
  int lost = 0;
  const auto change = [&] { setup.painter.change(i++ % 1900, 500, 1, 1); };
  const auto run = [&](int which) {
    change();
    const auto start = Clock::now();
    if (which == 0) {
      auto frame = grab_frame(*setup.duplicator, change, misses);
      if (!frame) {
        ++lost;
        return;
      }
      benchmark::DoNotOptimize(frame->pixels().data());
      if (hold) held = std::move(*frame);
    } else if (which == 1) {
      setup.bare->grab(false);
    } else {
      setup.pair[next_of_pair]->grab(false);
      next_of_pair ^= 1;
    }
    times[which].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  };
  run(0);  // a frame after whatever came before
  times[0].clear();
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) run((turn + k) % 3);
    ++turn;
  }
  const char* names[3] = {"ours", "bare", "bare2"};
  for (int k = 0; k < 3; ++k) {
    state.counters[std::string(names[k]) + "_min"] = quantile(times[k], 0);
    state.counters[std::string(names[k]) + "_median"] = quantile(times[k], 0.5);
  }
  state.counters["misses"] = misses;
  state.counters["lost"] = lost;
}

// User plus system time of the whole process, threads that have already ended included. Only
// differences between two calls are useful.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

// Counts the calling thread alone, so it has to be called on the thread that is to be measured.
double thread_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

// Changes a 400x300 area all the time, 60 times a second, on its own thread; answers the
// CPU time that thread used.
class ChangingDesktop {
 public:
  ChangingDesktop()
      : thread_([this] {
          Painter painter;
          int step = 0;
          while (!stop_.load()) {
            // x runs from 200 to 1380 and y from 200 to 590, so the rectangle ends at 1780 by 890
            // at the furthest and stays on the 1920x1080 screen. The path repeats after 120 steps.
            painter.change(200 + (step % 60) * 20, 200 + (step % 40) * 10, 400, 300);
            ++step;
            std::this_thread::sleep_for(16ms);
          }
          // The thread reports its own total as its last act; stop() reads the value after the
          // join, when it is final.
          cpu_.store(thread_cpu_seconds());
        }) {}
  // Call it once: a second join on the same thread throws.
  double stop() {
    stop_.store(true);
    thread_.join();
    return cpu_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> cpu_{0};
  // Must stay the last member. Members are initialised in the order of declaration, and the thread
  // reads stop_ as soon as it starts.
  std::thread thread_;
};

struct Figures {
  double cores = 0;  // CPU seconds per second of video
  double median_ms = 0;
  double p99_ms = 0;
  std::size_t samples = 0;
};

// Latencies are in milliseconds, cpu and seconds in seconds. Without any sample the latency
// figures stay 0, while the CPU figure is still filled in.
Figures summarise(std::vector<double> latencies, double cpu, double seconds) {
  Figures f;
  f.samples = latencies.size();
  f.cores = cpu / seconds;
  if (latencies.empty()) return f;
  std::sort(latencies.begin(), latencies.end());
  f.median_ms = latencies[latencies.size() / 2];
  // For 240 samples the index is 240 * 99 / 100 = 237, so two samples lie above it; the median is
  // index 120.
  f.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  return f;
}

// Passes everything to the real duplicator and keeps the start of the last grab that gave
// a frame.
class TimedDuplicator final : public kav::platform::DesktopDuplicator {
 public:
  TimedDuplicator(std::unique_ptr<DesktopDuplicator> inner, std::atomic<Clock::rep>* start)
      : inner_(std::move(inner)), start_(start) {}
  kav::Status open_output_duplication(std::uint64_t index) override {
    return inner_->open_output_duplication(index);
  }
  kav::Result<kav::platform::CaptureOutcome> capture_desktop_frame() override {
    const auto t = Clock::now();
    auto outcome = inner_->capture_desktop_frame();
    if (outcome && std::holds_alternative<kav::platform::CapturedFrame>(*outcome)) {
      start_->store(t.time_since_epoch().count());
    }
    return outcome;
  }
  const std::vector<kav::platform::MonitorInfo>& displays() const override {
    return inner_->displays();
  }
  std::uint64_t current_index() const override { return inner_->current_index(); }
  std::uint64_t open_count() const override { return inner_->open_count(); }

 private:
  std::unique_ptr<DesktopDuplicator> inner_;
  std::atomic<Clock::rep>* start_;
};

class TimedTrack final : public kav::rtc::LocalVideoTrack {
 public:
  explicit TimedTrack(std::atomic<Clock::rep>* start) : start_(start) {}
  kav::Status write_sample(std::span<const std::uint8_t>, std::chrono::nanoseconds) override {
    // Rebuilds the time point from the tick count TimedDuplicator stored. The sample is matched
    // with the latest grab that gave a frame, which is right as long as it arrives before the next
    // such grab.
    const Clock::time_point began{Clock::duration(start_->load())};
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    return {};
  }
  void set_on_keyframe_request(std::function<void(kav::rtc::KeyframeRequest)>) override {}
  // Filled by write_sample without a lock; run_loop reads it after it has joined the capture
  // thread.
  std::vector<double> latencies;

 private:
  std::atomic<Clock::rep>* start_;
};

Figures run_loop(std::chrono::seconds duration) {
  using namespace kav::stream;
  std::atomic<Clock::rep> grab_start{0};
  StreamControls controls = make_stream_controls();
  controls.monitors = std::make_shared<MonitorsCell>(std::vector<kav::platform::MonitorInfo>{});
  auto track = std::make_shared<TimedTrack>(&grab_start);
  CaptureLoopArgs args = capture_loop_args(controls, track, Clock::now());
  args.platform.list_monitors = [] { return std::vector<kav::platform::MonitorInfo>{}; };
  args.platform.make_duplicator = [&grab_start](std::vector<kav::platform::MonitorInfo> displays,
                                                std::chrono::milliseconds timeout) {
    return std::make_unique<TimedDuplicator>(
        kav::platform::make_desktop_duplicator(std::move(displays), timeout), &grab_start);
  };
  ChangingDesktop desktop;
  const double cpu_before = cpu_seconds();
  const auto began = Clock::now();
  std::thread loop([&] { run_capture_loop(std::move(args)); });
  std::this_thread::sleep_for(duration);
  controls.stop->store(true);
  loop.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const double painter_cpu = desktop.stop();
  return summarise(track->latencies, cpu_seconds() - cpu_before - painter_cpu, seconds);
}

struct DirectSetup {
  std::unique_ptr<kav::platform::DesktopDuplicator> duplicator;
  std::string make() {
    duplicator = kav::platform::make_desktop_duplicator({}, 33ms);
    return open_first_display(*duplicator);
  }
};

Figures run_direct(std::chrono::seconds duration) {
  auto setup = set_up<DirectSetup>("capture + encode directly",
                                   [](DirectSetup& made) { return made.make(); });
  if (!setup) return {};
  ChangingDesktop desktop;
  auto& duplicator = setup->duplicator;
  auto encoder = kav::stream::create_video_encoder(1920, 1080, 1'500'000, 30);
  if (!encoder) return {};
  std::vector<double> latencies;
  const double cpu_before = cpu_seconds();
  const auto began = Clock::now();
  while (Clock::now() - began < duration) {
    const auto cycle = Clock::now();
    auto outcome = duplicator->capture_desktop_frame();
    if (outcome && std::holds_alternative<kav::platform::CapturedFrame>(*outcome)) {
      auto unit =
          kav::stream::encode_frame(*encoder, std::get<kav::platform::CapturedFrame>(*outcome));
      if (unit && !unit->empty()) {
        latencies.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - cycle).count());
      }
    }
    const auto spent = Clock::now() - cycle;
    if (spent < 33ms) std::this_thread::sleep_for(33ms - spent);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const double painter_cpu = desktop.stop();
  return summarise(std::move(latencies), cpu_seconds() - cpu_before - painter_cpu, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  if (Display* d = XOpenDisplay(nullptr)) {
    const int w = DisplayWidth(d, DefaultScreen(d));
    const int h = DisplayHeight(d, DefaultScreen(d));
    XCloseDisplay(d);
    if (w != 1920 || h != 1080) {
      std::fprintf(stderr, "the X screen is %dx%d; run on a 1920x1080 one\n", w, h);
      return 1;
    }
  } else {
    std::fprintf(stderr, "no X display (DISPLAY)\n");
    return 1;
  }
  XInitThreads();
  // Set up before any repetition runs, and kept for all of them (see set_up).
  auto ours = set_up<OursSetup>("grab/ours", [](OursSetup& made) { return made.make(); });
  auto bare = set_up<BareSetup>("grab/bare_xshm", [](BareSetup& made) { return made.make(); });
  auto interleaved = set_up<InterleavedSetup>("grab/interleaved",
                                              [](InterleavedSetup& made) { return made.make(); });
  if (ours) {
    kav::bench::with_min(benchmark::RegisterBenchmark("grab/ours", grab_ours, std::ref(*ours)))
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->Iterations(200);
  }
  if (bare) {
    for (bool copy : {false, true}) {
      kav::bench::with_min(
          benchmark::RegisterBenchmark(copy ? "grab/bare_xshm_copy" : "grab/bare_xshm", grab_bare,
                                       std::ref(*bare), copy))
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime()
          ->Iterations(200);
    }
  }
  if (interleaved) {
    for (bool hold : {true, false}) {
      kav::bench::with_min(
          benchmark::RegisterBenchmark(hold ? "grab/interleaved/held" : "grab/interleaved/unheld",
                                       grab_interleaved, std::ref(*interleaved), hold))
          ->Unit(benchmark::kMicrosecond)
          ->UseRealTime()
          ->Iterations(400);
    }
  }
  benchmark::Initialize(&argc, argv);
  kav::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.ratio("1920x1080 grab: ours / bare XShmGetImage", "grab/ours", "grab/bare_xshm",
                 "<= 1.1");
  reporter.ratio("1920x1080 grab: ours / XShmGetImage + tight copy", "grab/ours",
                 "grab/bare_xshm_copy", "none: what a frame that owns its bytes would cost");
  for (const char* run : {"grab/interleaved/held", "grab/interleaved/unheld"}) {
    for (const char* statistic : {"min", "median"}) {
      const auto value = [&](const char* who) {
        return reporter.counter(run, std::string(who) + "_" + statistic);
      };
      if (value("bare") <= 0 || value("bare2") <= 0) continue;
      std::printf(
          "%s (%s of each): ours %.0f us, bare %.0f us, bare in two segments %.0f us; "
          "ours / bare %.3f, ours / bare in two %.3f\n",
          run, statistic, value("ours"), value("bare"), value("bare2"),
          value("ours") / value("bare"), value("ours") / value("bare2"));
    }
  }
  benchmark::Shutdown();

  const Figures loop = run_loop(8s);
  const Figures direct = run_direct(8s);
  std::printf("\nThe loop at 1920x1080, 30 fps, changing desktop, 8 s each:\n");
  std::printf("%-28s %6s %10s %10s %8s\n", "", "cores", "median ms", "p99 ms", "samples");
  std::printf("%-28s %6.2f %10.2f %10.2f %8zu\n", "run_capture_loop", loop.cores, loop.median_ms,
              loop.p99_ms, loop.samples);
  std::printf("%-28s %6.2f %10.2f %10.2f %8zu\n", "capture + encode directly", direct.cores,
              direct.median_ms, direct.p99_ms, direct.samples);
  if (direct.cores > 0 && direct.median_ms > 0) {
    std::printf(
        "loop / direct: CPU %.2f, median latency %.2f (targets: loop <= 1 core, median <= 15 ms)\n",
        loop.cores / direct.cores, loop.median_ms / direct.median_ms);
  }
  return 0;
}
