/*
 * Measures ping, jitter, download rate and upload rate one after another over one HTTP pool.
 * run_speed_test claims the shared running flag, sends the probes in sequence, then calls
 * run_phase once for downloads and once for uploads. run_phase spawns the workers, which add their
 * bytes to a shared counter, while its own loop samples that counter at each tick, reports
 * progress and watches the cancel flag. Workers retry failed requests by themselves; a failed
 * probe or phase ends the whole test.
 */
#include "toolbox/speedtest.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/task_handle.h"
#include "core/net/http_pool.h"
#include "core/text/json.h"

namespace kav::toolbox {

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

constexpr std::string_view cancelled_text = "cancelled";

double seconds_since(Clock::time_point start, Clock::time_point now = Clock::now()) {
  return std::chrono::duration<double>(now - start).count();
}

// A cancelled wait comes back as an error code instead of a throw, and the code is dropped;
// callers test their end condition in their own loops.
awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Clears `running` however the test ends, an exception included.
struct RunningGuard {
  std::atomic<bool>& running;
  ~RunningGuard() { running.store(false); }
};

// What one transfer phase's workers share with the phase. Shared, so a worker that is
// still winding down after its abort never outlives what it counts into.
struct PhaseShared {
  // Counter and stop are atomic because the workers and the phase may run on different threads.
  // The deadline is set before the first worker starts and only read after that.
  std::atomic<std::uint64_t> counter{0};
  std::atomic<bool> stop{false};
  Clock::time_point deadline;
};

bool phase_over(const PhaseShared& phase) {
  return phase.stop.load() || Clock::now() >= phase.deadline;
}

// Requests the download again and again until the phase is over, counting each piece as it is
// read, so a body cut off by the deadline still counts for what arrived. A read error and the end
// of a body both lead straight to the next request; only a failed send waits retry_pause first.
awaitable<void> download_worker(std::shared_ptr<PhaseShared> phase,
                                std::shared_ptr<net::HttpPool> pool, std::string url,
                                std::chrono::milliseconds retry_pause) {
  while (!phase_over(*phase)) {
    auto response = co_await pool->send("GET", url);
    if (!response) {
      co_await sleep_for(retry_pause);
      continue;
    }
    for (;;) {
      auto piece = co_await response->read_some();
      if (!piece || *piece == 0) break;
      phase->counter += *piece;
      if (phase_over(*phase)) co_return;
    }
  }
}

awaitable<void> upload_worker(std::shared_ptr<PhaseShared> phase,
                              std::shared_ptr<net::HttpPool> pool, std::string url,
                              std::shared_ptr<const std::string> body,
                              std::chrono::milliseconds retry_pause) {
  while (!phase_over(*phase)) {
    auto response = co_await pool->send("POST", url, body);
    // Only an upload the service accepted counts: a service that refuses at once, without
    // taking the body, must not turn into an endless upload rate.
    if (!response || response->status() < 200 || response->status() > 299) {
      co_await sleep_for(retry_pause);
      continue;
    }
    (void)co_await response->drain();
    // Counts a whole body at a time, after its answer: an upload still in flight when the phase
    // ends adds nothing.
    phase->counter += body->size();
  }
}

struct TransferPhase {
  std::string name;
  std::chrono::milliseconds length;
};

// One transfer phase; the answer is its rate in Mbit/s, or the test's error.
awaitable<Result<double>> run_phase(
    const TransferPhase& which, const SpeedTestSettings& settings, const std::atomic<bool>& cancel,
    const ProgressSink& progress,
    const std::function<awaitable<void>(std::shared_ptr<PhaseShared>)>& make_worker) {
  auto executor = co_await asio::this_coro::executor;
  auto phase = std::make_shared<PhaseShared>();
  const auto start = Clock::now();
  phase->deadline = start + which.length;
  std::vector<TaskHandle<void>> workers;
  for (int i = 0; i < settings.workers; ++i) {
    workers.push_back(spawn_task(executor, make_worker(phase)));
  }
  // Cancels all workers before joining the first, so they wind down side by side and the wait is
  // that of the slowest, not the sum.
  auto abort_workers = [&]() -> awaitable<void> {
    for (auto& worker : workers) worker.cancel();
    for (auto& worker : workers) (void)co_await worker.join();
  };

  std::optional<std::uint64_t> warm_up_bytes;
  auto previous_time = start;
  std::uint64_t previous_bytes = 0;
  double smoothed = 0;
  const double length_s = std::chrono::duration<double>(which.length).count();
  const double warm_up_s = std::chrono::duration<double>(settings.warm_up).count();
  for (;;) {
    if (Clock::now() >= phase->deadline) break;
    if (cancel.load()) {
      phase->stop = true;
      co_await abort_workers();
      co_return fail(std::string(cancelled_text));
    }
    co_await sleep_for(settings.tick);
    const auto now = Clock::now();
    const std::uint64_t bytes = phase->counter.load();
    const double elapsed = seconds_since(start, now);
    // Snapshot of the count at the first tick past the warm-up; it stays empty when the phase ends
    // before that.
    if (!warm_up_bytes && elapsed >= warm_up_s) warm_up_bytes = bytes;
    const double dt = std::max(seconds_since(previous_time, now), 0.001);
    // 500,000 new bytes in 0.2 s give 20 Mbit/s. The counter only grows, so the unsigned
    // difference can't wrap.
    const double instant = static_cast<double>(bytes - previous_bytes) * 8 / dt / 1e6;
    // Zero stands for "no value yet", so the first reading is taken as it is; after that, 16
    // followed by 20 gives 0.7 * 16 + 0.3 * 20 = 17.2. This value feeds the progress events only;
    // the result comes from the totals below.
    smoothed = smoothed == 0 ? instant : 0.7 * smoothed + 0.3 * instant;
    previous_time = now;
    previous_bytes = bytes;
    progress({which.name, std::min(elapsed / length_s, 1.0), smoothed});
  }

  phase->stop = true;
  // Count and time are both taken before the workers are joined, so the time they need to wind
  // down doesn't lower the rate.
  const std::uint64_t counted = phase->counter.load();
  double elapsed = seconds_since(start);
  co_await abort_workers();
  std::uint64_t bytes = counted;
  // With 100,000,000 bytes in 10 s, 15,000,000 of them by the 1.5 s warm-up mark, 85,000,000 bytes
  // over 8.5 s give 80 Mbit/s. A phase too short for this keeps its full count and time.
  if (elapsed > std::chrono::duration<double>(settings.warm_up_min_phase).count() &&
      warm_up_bytes) {
    bytes -= *warm_up_bytes;
    elapsed -= warm_up_s;
  }
  // Tests the full count, not the one after the warm-up: data that arrived only during the warm-up
  // gives a rate of 0, not an error.
  if (counted == 0) co_return fail("The " + which.name + " test could not transfer any data.");
  const double rate = static_cast<double>(bytes) * 8 / std::max(elapsed, 0.001) / 1e6;
  progress({which.name, 1.0, rate});
  co_return rate;
}

void write_optional(json::Writer& out, std::string_view key,
                    const std::optional<std::string>& value) {
  // The key is written even without a value, as null, so the server object has the same keys in
  // every result.
  out.key(key);
  if (value) {
    out.string(*value);
  } else {
    out.null();
  }
}

}  // namespace

double lowest(const std::vector<double>& samples) {
  return samples.empty() ? 0 : *std::min_element(samples.begin(), samples.end());
}

// Averages the steps between neighbours in the order they were measured, so the samples must not
// be sorted first: 20, 22, 21 gives (2 + 1) / 2 = 1.5. Fewer than two samples have no step and
// give 0.
double mean_jitter(const std::vector<double>& samples) {
  if (samples.size() < 2) return 0;
  double sum = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) sum += std::abs(samples[i] - samples[i - 1]);
  return sum / static_cast<double>(samples.size() - 1);
}

std::optional<std::string> counted_header(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  // One byte outside the range drops the whole value, so a city name with a UTF-8 umlaut counts as
  // missing rather than being kept in part.
  for (char c : *value) {
    auto byte = static_cast<unsigned char>(c);
    if (!(byte == '\t' || (byte >= 0x20 && byte <= 0x7E))) return std::nullopt;
  }
  return std::string(*value);
}

std::optional<std::string> colo_of(std::optional<std::string_view> colo,
                                   std::optional<std::string_view> ray) {
  if (auto counted = counted_header(colo)) return counted;
  auto counted_ray = counted_header(ray);
  if (!counted_ray) return std::nullopt;
  // "0123456789abcdef-FRA" gives "FRA". A dash at the very end gives an empty string, which is not
  // the same as no value.
  std::size_t dash = counted_ray->find('-');
  if (dash == std::string::npos) return std::nullopt;
  return counted_ray->substr(dash + 1);
}

std::string progress_json(const SpeedTestProgress& progress) {
  json::Writer out;
  out.begin_object();
  out.key("phase").string(progress.phase);
  out.key("fraction").f64(progress.fraction);
  out.key("value").f64(progress.value);
  out.end_object();
  return out.take();
}

std::string result_json(const SpeedTestResult& result) {
  json::Writer out;
  out.begin_object();
  out.key("pingMs").f64(result.ping_ms);
  out.key("jitterMs").f64(result.jitter_ms);
  out.key("downloadMbps").f64(result.download_mbps);
  out.key("uploadMbps").f64(result.upload_mbps);
  out.key("server").begin_object();
  write_optional(out, "ip", result.server.ip);
  write_optional(out, "city", result.server.city);
  write_optional(out, "country", result.server.country);
  write_optional(out, "colo", result.server.colo);
  write_optional(out, "asn", result.server.asn);
  out.end_object();
  out.end_object();
  return out.take();
}

awaitable<Result<SpeedTestResult>> run_speed_test(app::SpeedTestState& state, ProgressSink progress,
                                                  SpeedTestSettings settings) {
  // The exchange tests and sets in one step, so of two calls at the same moment just one goes on.
  // The guard must come after this check: made earlier, it would let a refused call clear the flag
  // of the running test.
  if (state.running.exchange(true)) co_return fail("A speed test is already running.");
  RunningGuard guard{state.running};
  std::shared_ptr<std::atomic<bool>> cancel = state.cancel;
  // Clears what an earlier cancel left behind. A refused call returns before this point, so it
  // can't undo a cancel meant for the running test.
  cancel->store(false);

  auto pool = net::HttpPool::create({.user_agent = settings.user_agent,
                                     .connect_timeout = settings.connect_timeout,
                                     .max_idle_per_origin = settings.max_idle_per_host});
  if (!pool) co_return fail(pool.error().text());
  std::string base = settings.base_url;
  while (base.ends_with('/')) base.pop_back();

  SpeedTestResult result;
  std::vector<double> samples;
  const std::string probe_url = base + "/__down?bytes=0";
  for (int i = 0; i < settings.probes; ++i) {
    if (cancel->load()) co_return fail(std::string(cancelled_text));
    const auto sent = Clock::now();
    auto response =
        co_await (*pool)->send("GET", probe_url, nullptr, sent + settings.probe_timeout);
    if (!response) {
      co_return fail("Can't reach the speed test server. Check your internet connection. (" +
                     response.error().long_form() + ")");
    }
    // The clock stops when send returns, before the rest of the body is drained.
    const double sample = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    if (i == 0) {
      result.server.ip = counted_header(response->header("cf-meta-ip"));
      result.server.city = counted_header(response->header("cf-meta-city"));
      result.server.country = counted_header(response->header("cf-meta-country"));
      result.server.asn = counted_header(response->header("cf-meta-asn"));
      result.server.colo = colo_of(response->header("cf-meta-colo"), response->header("cf-ray"));
    }
    (void)co_await response->drain();
    // The first probe also pays for opening the connection, so it is shown as progress but left
    // out of the figures: twelve probes give eleven samples.
    if (i > 0) samples.push_back(sample);
    progress({"ping", static_cast<double>(i + 1) / settings.probes,
              samples.empty() ? sample : lowest(samples)});
  }
  result.ping_ms = lowest(samples);
  result.jitter_ms = mean_jitter(samples);

  std::shared_ptr<net::HttpPool> shared_pool = *pool;
  const std::string down_url = base + "/__down?bytes=" + std::to_string(settings.download_bytes);
  // Named, not temporaries in the co_await: g++ 12 destroys such temporaries twice.
  const TransferPhase download_phase{"download", settings.download_length};
  // The lambda is not a coroutine itself: it passes its values to download_worker, whose frame
  // owns copies of them, so the references captured here are used only during the call.
  const std::function<awaitable<void>(std::shared_ptr<PhaseShared>)> downloader =
      [&](std::shared_ptr<PhaseShared> phase) {
        return download_worker(std::move(phase), shared_pool, down_url, settings.retry_pause);
      };
  auto download = co_await run_phase(download_phase, settings, *cancel, progress, downloader);
  if (!download) co_return fail(download.error());
  result.download_mbps = *download;

  // One zero-filled body for every upload of the phase, never copied.
  auto body = std::make_shared<const std::string>(settings.upload_bytes, '\0');
  const std::string up_url = base + "/__up";
  const TransferPhase upload_phase{"upload", settings.upload_length};
  const std::function<awaitable<void>(std::shared_ptr<PhaseShared>)> uploader =
      [&](std::shared_ptr<PhaseShared> phase) {
        return upload_worker(std::move(phase), shared_pool, up_url, body, settings.retry_pause);
      };
  auto upload = co_await run_phase(upload_phase, settings, *cancel, progress, uploader);
  if (!upload) co_return fail(upload.error());
  result.upload_mbps = *upload;
  co_return result;
}

}  // namespace kav::toolbox
