#pragma once

// The speed test against a public speed-test service: latency and jitter over twelve small
// requests on one kept connection, then ten seconds of downloads and eight of uploads by six
// workers each, with progress events along the way. One test at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/managed_states.h"
#include "build_info.h"
#include "core/error.h"

namespace kav::toolbox {

struct SpeedTestSettings {
  std::string base_url = build::speedtest_url;
  std::string user_agent = "KavConnect-SpeedTest/1.0";
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::size_t max_idle_per_host = 12;
  int probes = 12;
  std::chrono::milliseconds probe_timeout = std::chrono::seconds(5);
  std::chrono::milliseconds download_length = std::chrono::seconds(10);
  std::chrono::milliseconds upload_length = std::chrono::seconds(8);
  int workers = 6;
  std::chrono::milliseconds tick = std::chrono::milliseconds(200);
  std::chrono::milliseconds retry_pause = std::chrono::milliseconds(200);
  std::chrono::milliseconds warm_up = std::chrono::milliseconds(1500);
  // The warm-up is taken off only from a phase that ran longer than this.
  std::chrono::milliseconds warm_up_min_phase = std::chrono::seconds(2);
  std::uint64_t download_bytes = 50'000'000;
  std::size_t upload_bytes = 1'000'000;
};

struct SpeedTestProgress {
  std::string phase;  // "ping", "download", "upload"
  double fraction = 0;
  double value = 0;
};

struct SpeedTestServerInfo {
  std::optional<std::string> ip, city, country, colo, asn;
};

struct SpeedTestResult {
  double ping_ms = 0;
  double jitter_ms = 0;
  double download_mbps = 0;
  double upload_mbps = 0;
  SpeedTestServerInfo server;
};

using ProgressSink = std::function<void(const SpeedTestProgress&)>;

// Runs the whole test; the errors are the texts the UI shows ("A speed test is already
// running.", "cancelled", ...).
boost::asio::awaitable<Result<SpeedTestResult>> run_speed_test(app::SpeedTestState& state,
                                                               ProgressSink progress,
                                                               SpeedTestSettings settings = {});

std::string progress_json(const SpeedTestProgress& progress);
std::string result_json(const SpeedTestResult& result);

// Pieces, for tests.
double lowest(const std::vector<double>& samples);
double mean_jitter(const std::vector<double>& samples);
// A header value that counts: present, not empty, visible ASCII, blanks and tabs only.
std::optional<std::string> counted_header(std::optional<std::string_view> value);
// The colo: cf-meta-colo when it counts, else the part of cf-ray after its first "-".
std::optional<std::string> colo_of(std::optional<std::string_view> colo,
                                   std::optional<std::string_view> ray);

}  // namespace kav::toolbox
