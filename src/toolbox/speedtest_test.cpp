#include "toolbox/speedtest.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/async/runtime.h"
#include "core/async/spawn.h"
#include "support/async_testing.h"
#include "toolbox/service_standin_testing.h"

namespace kav::toolbox {
namespace {

using namespace std::chrono_literals;

// Shorter phases than the product's; the tick and the warm-up scale with them.
SpeedTestSettings quick(const std::string& url) {
  SpeedTestSettings s;
  s.base_url = url;
  s.download_length = 3s;
  s.upload_length = 3s;
  s.tick = 100ms;
  s.warm_up = 500ms;
  s.warm_up_min_phase = 600ms;
  s.probe_timeout = 2s;
  // Smaller uploads than the product's, so that a few seconds hold enough of them to count.
  s.upload_bytes = 250'000;
  return s;
}

class Progress {
 public:
  // The sink holds a bare pointer to this object, so the Progress must outlive the run it is
  // passed to.
  ProgressSink sink() {
    return [this](const SpeedTestProgress& p) {
      std::lock_guard lock(mutex_);
      events_.push_back(p);
      if (p.phase == "download") download_seen_.notify_all();
    };
  }
  std::vector<SpeedTestProgress> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The predicate looks through all events so far, so a download event that came before the call
  // counts too. Returns after 20 s at the latest, with or without the event.
  void wait_for_download() {
    std::unique_lock lock(mutex_);
    download_seen_.wait_for(lock, 20s, [&] {
      for (const auto& e : events_) {
        if (e.phase == "download") return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable download_seen_;
  std::vector<SpeedTestProgress> events_;
};

class SpeedTestTest : public ::testing::Test {
 protected:
  // Sink and settings are copied into the thread, so the caller's own may go away before the
  // future is ready.
  std::future<Result<SpeedTestResult>> start(ProgressSink sink, SpeedTestSettings settings) {
    return std::async(std::launch::async, [this, sink, settings] {
      return kav::testing::run_and_wait(runtime_.get_executor(),
                                        [&] { return run_speed_test(state_, sink, settings); });
    });
  }
  Runtime runtime_{4};
  // gtest builds a new fixture for each TEST_F, so the flags start fresh there; runs inside one
  // test share them.
  app::SpeedTestState state_;
};

TEST_F(SpeedTestTest, MeasuresWhatTheServerImposes) {
  // 2,000,000 B/s down = 16 Mbit/s, 1,000,000 B/s up = 8 Mbit/s (low, so that a busy
  // machine keeps up); answers after 60 and 100 ms in turn, so the lowest is 60 and every
  // step is 40 (steps this large stay readable when a busy machine adds a few milliseconds).
  kav::testing::ServiceStandin service(
      {"--down-rate", "2000000", "--up-rate", "1000000", "--ping-delays", "60,100"});
  Progress progress;
  auto result = start(progress.sink(), quick(service.url())).get();
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_GE(result->ping_ms, 60);
  EXPECT_LT(result->ping_ms, 90);
  // Scheduling noise on a busy machine only adds to the imposed steps of 40 ms.
  EXPECT_GE(result->jitter_ms, 35);
  EXPECT_LT(result->jitter_ms, 60);
  // The margins accept 11.2 to 20.8 Mbit/s down and 5.2 to 10.8 Mbit/s up.
  EXPECT_NEAR(result->download_mbps, 16, 16 * 0.3);
  EXPECT_NEAR(result->upload_mbps, 8, 8 * 0.35);
  EXPECT_EQ(result_json(*result).substr(result_json(*result).find("\"server\"")),
            "\"server\":{\"ip\":\"127.0.0.1\",\"city\":\"New York\",\"country\":\"US\","
            "\"colo\":\"FRA\",\"asn\":\"64500\"}}");
  EXPECT_FALSE(state_.running.load());

  auto events = progress.events();
  // Twelve probes and the closing event of each of the two transfer phases make 14; the ticks only
  // add to that.
  ASSERT_GE(events.size(), 14u);
  EXPECT_EQ(events[0].phase, "ping");
  EXPECT_DOUBLE_EQ(events[0].fraction, 1.0 / 12);
  EXPECT_EQ(events[11].phase, "ping");
  EXPECT_DOUBLE_EQ(events[11].fraction, 1.0);
  EXPECT_EQ(events.back().phase, "upload");
  EXPECT_DOUBLE_EQ(events.back().fraction, 1.0);
  // The closing event carries the final rate, not the smoothed one of the ticks, so it must equal
  // the result exactly.
  EXPECT_DOUBLE_EQ(events.back().value, result->upload_mbps);

  auto stats = service.stats();
  // The probes share one kept connection; the twelve workers add at most one each.
  EXPECT_LE(stats["connections"].get<int>(), 13);
  for (const auto& agent : stats["userAgents"]) EXPECT_EQ(agent, "KavConnect-SpeedTest/1.0");
}

TEST_F(SpeedTestTest, CancelEndsTheRunningTestAndASecondOneIsRefusedMeanwhile) {
  kav::testing::ServiceStandin service({"--down-rate", "2000000"});
  Progress progress;
  SpeedTestSettings settings = quick(service.url());
  // Long enough that the download doesn't end by itself while the second run and the cancel are
  // checked.
  settings.download_length = 30s;
  auto running = start(progress.sink(), settings);
  progress.wait_for_download();

  auto second = kav::testing::run_and_wait(runtime_.get_executor(), [&] {
    return run_speed_test(
        state_, [](const SpeedTestProgress&) {}, settings);
  });
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "A speed test is already running.");
  // The refused run must leave the first run's flag alone.
  EXPECT_TRUE(state_.running.load());

  state_.cancel->store(true);
  auto cancelled = running.get();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().text(), "cancelled");
  EXPECT_FALSE(state_.running.load());
  // Every worker was aborted with its request: the server sees no transfer go on.
  int active = -1;
  for (int i = 0; i < 100 && active != 0; ++i) {
    active = service.stats()["activeTransfers"].get<int>();
    if (active != 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(active, 0);
}

TEST_F(SpeedTestTest, RefusedUploadsAndAnUnreachableServiceFail) {
  kav::testing::ServiceStandin service({"--refuse-uploads"});
  SpeedTestSettings settings = quick(service.url());
  settings.download_length = 500ms;
  settings.upload_length = 500ms;
  // Uploads that are not accepted leave the counter at 0 however many are sent, and a count of 0
  // is what becomes this error.
  auto refused = start([](const SpeedTestProgress&) {}, settings).get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "The upload test could not transfer any data.");

  settings.base_url = "https://127.0.0.1:1";
  // Uses the same state_ again, which works only because the failed run above released the running
  // flag.
  auto unreachable = start([](const SpeedTestProgress&) {}, settings).get();
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().text().starts_with(
      "Can't reach the speed test server. Check your internet connection. ("))
      << unreachable.error().text();
}

TEST(SpeedTestPieces, FiguresAndServerFields) {
  std::vector<double> samples{20, 22, 21};
  EXPECT_EQ(lowest(samples), 20);
  EXPECT_DOUBLE_EQ(mean_jitter(samples), 1.5);
  EXPECT_EQ(mean_jitter({5}), 0);
  EXPECT_EQ(counted_header("New York"), "New York");
  EXPECT_EQ(counted_header("a\tb"), "a\tb");
  EXPECT_EQ(counted_header(""), std::nullopt);
  EXPECT_EQ(counted_header("M\xc3\xbcnchen"), std::nullopt);
  EXPECT_EQ(counted_header(std::nullopt), std::nullopt);
  EXPECT_EQ(colo_of(std::nullopt, "0123456789abcdef-FRA"), "FRA");
  EXPECT_EQ(colo_of(std::nullopt, "0123456789abcdef"), std::nullopt);
  EXPECT_EQ(colo_of(std::nullopt, "0123456789abcdef-"), "");
  EXPECT_EQ(colo_of("AMS", "x-FRA"), "AMS");
  // Compares the raw text, so the order of the keys and the number format are checked too.
  EXPECT_EQ(progress_json({"ping", 0.5, 12.25}),
            R"({"phase":"ping","fraction":0.5,"value":12.25})");
}

}  // namespace
}  // namespace kav::toolbox
