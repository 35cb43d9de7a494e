// Memory of the backend link under a hostile backend, and of the updater with a large
// package (a plain program: the figures are the process's own, from /proc/self/status).
//
//   1. The agent main loop, registered with the local backend and connected on its raw
//      WebSocket, while the backend floods connect acknowledgements ("40") and reads on.
//   2. The same loop, busy 20 ms with each event, while the backend sends events of just
//      under the message limit: payloads of small values ([0,0,...]), description-sized
//      texts, and one message of 16 MiB.
//   3. download_verified of a package of the given size (MiB) from a local HTTPS release
//      server, signed with minisign.
//
//   build/release/bench/backend_link_memory_bench [acknowledgements] [package MiB]
//
// Before each phase the peak is reset (`5` into /proc/self/clear_refs); each figure is
// VmHWM at its end minus VmRSS at its start.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backend/agent_loop.h"
#include "core/async/runtime.h"
#include "core/async/task_handle.h"
#include "core/log.h"
#include "core/net/tls_context.h"
#include "platform/updater/updater.h"
#include "platform/updater/updater_testing.h"
#include "process_memory.h"
#include "session/fake_session_host.h"
#include "support/async_testing.h"
#include "support/dev_backend_testing.h"
#include "support/tls_testing.h"

namespace {

using kav::bench::reset_peak;
using kav::bench::status_kib;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts the lines of the loggers it is added to.
class CountingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::size_t lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg&) override { ++lines_; }
  void flush_() override {}

 private:
  std::size_t lines_ = 0;
};

struct Phase {
  long before_kib;
  Clock::time_point start;
};

Phase begin_phase() {
  reset_peak();
  return {status_kib("VmRSS"), Clock::now()};
}

void end_phase(const char* name, const Phase& phase) {
  const long peak = status_kib("VmHWM");
  const double seconds = std::chrono::duration<double>(Clock::now() - phase.start).count();
  std::printf("%s: %.1f s, RSS before %ld KiB, peak %ld KiB, peak above the start %ld KiB\n", name,
              seconds, phase.before_kib, peak, peak - phase.before_kib);
}

std::size_t raw_received(kav::testing::DevBackend& backend) {
  return backend.state()["raw"]["received"].size();
}

void backend_link(int acknowledgements) {
  kav::testing::DevBackend backend;
  kav::app::PersistedAgentConfig config;
  config.backend_url = backend.http_url() + "/raw";
  config.organization_slug = "acme";
  config.hardware_fingerprint = "fp";
  auto shared = kav::app::make_shared_state(config, {kav::platform::MonitorInfo{}});
  kav::backend::AgentLoopServices services;
  services.session_host = std::make_shared<kav::session::FakeSessionHost>();
  services.registration.is_elevated = [] { return false; };
  services.registration.host_name = [] { return std::string("PC"); };
  services.registration.save_config = [](const kav::app::PersistedAgentConfig&) {
    return kav::Status{};
  };
  services.is_elevated = [] { return false; };
  services.durations.heartbeat_interval = std::chrono::hours(1);
  // A loop that is busy for a while with each event, so that events wait for it.
  services.handle_event = [](std::shared_ptr<kav::app::SharedAgentRuntime>,
                             kav::Sender<std::string>,
                             kav::backend::SignalingEvent) -> boost::asio::awaitable<void> {
    boost::asio::steady_timer busy(co_await boost::asio::this_coro::executor, 20ms);
    co_await busy.async_wait(boost::asio::use_awaitable);
  };

  auto sink = std::make_shared<CountingSink>();
  for (const char* target : {"kav_voda_agent", "kav_voda_agent::signaling_client"}) {
    auto logger = kav::log::get(target);
    logger->sinks().push_back(sink);
    logger->set_level(spdlog::level::info);
  }

  kav::Runtime runtime(4);
  kav::app::AgentTaskStart start{shared.runtime, shared.peer_closed_tx->sender,
                                 std::move(shared.peer_closed_rx), shared.reconnect};
  auto loop = kav::spawn_task(runtime.get_executor(),
                              kav::backend::run_agent_loop(std::move(start), services));
  backend.wait_for("raw_connects", 1);
  backend.command({{"cmd", "raw_send"}, {"text", "0{\"sid\":\"x\"}"}});
  backend.command({{"cmd", "raw_send"}, {"text", "40{\"sid\":\"y\"}"}});
  backend.wait_for("raw_received", 2);  // the reply "40" and one device:auth
  std::this_thread::sleep_for(200ms);

  {
    const std::size_t lines_before = sink->lines();
    const Phase phase = begin_phase();
    backend.command(
        {{"cmd", "raw_flood"}, {"text", "40{\"sid\":\"y\"}"}, {"count", acknowledgements}},
        std::chrono::minutes(10));
    backend.command({{"cmd", "raw_send"}, {"text", "2"}});  // read once the flood was read
    backend.wait_for("raw_received", 3);
    end_phase("\"40\" flood", phase);
    std::printf("  %d acknowledgements; %zu log lines; %zu texts sent to the backend in all\n",
                acknowledgements, sink->lines() - lines_before, raw_received(backend));
  }

  {
    std::string zeros = "0";
    while (zeros.size() + 40 < 128 * 1024) zeros += ",0";
    const std::string small_values = "42[\"zeros\",[" + zeros + "]]";
    const std::string description =
        "42[\"webrtc:answer\",{\"sdp\":{\"type\":\"answer\",\"sdp\":\"" +
        std::string(120 * 1024, 's') + "\"}}]";
    // The commands that carry these texts to the backend cost the bench a few hundred KiB.
    const Phase phase = begin_phase();
    for (int round = 0; round < 4; ++round) {
      backend.command({{"cmd", "raw_flood"}, {"text", small_values}, {"count", 27}});
      backend.command({{"cmd", "raw_flood"}, {"text", description}, {"count", 27}});
    }
    const std::size_t received = raw_received(backend);
    backend.command({{"cmd", "raw_send"}, {"text", "2"}});
    backend.wait_for("raw_received", static_cast<int>(received) + 1);
    end_phase("large events (108 of small values, 108 of 120 KiB texts)", phase);

    const Phase over = begin_phase();
    backend.command({{"cmd", "raw_send"},
                     {"text", "42[\"x\",\""},
                     {"padding", "x"},
                     {"paddingCount", 16 << 20},
                     {"tail", "\"]"}});
    backend.wait_for("raw_connects", 2);  // dropped, and connected again 3 s later
    end_phase("one 16 MiB message", over);
  }
  loop.cancel();
  (void)kav::testing::run_and_wait(runtime.get_executor(), [&] { return loop.join(); });
  kav::testing::run_and_wait(runtime.get_executor(), [&]() -> boost::asio::awaitable<void> {
    auto state = co_await shared.runtime->lock();
    state->signaling_tx.reset();
  });
}

void updater(std::uint64_t mib) {
  namespace updater = kav::platform::updater;
  kav::platform::testing::TempDir dir;
  const auto site = dir.path() / "site";
  const auto downloads = dir.path() / "downloads";
  std::filesystem::create_directories(site);
  std::filesystem::create_directories(downloads);
  {
    std::ofstream out(site / "kav.pkg", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::uint64_t i = 0; i < mib; ++i) {
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  auto certs = kav::testing::TestCertificates::make("DNS:localhost");
  if (!kav::tls::set_extra_roots(certs.ca_text())) std::abort();
  kav::platform::testing::ReleaseServer server(site, certs.server_pem, certs.server_key);
  auto key = kav::platform::testing::SigningKey::make(dir.path(), "key");
  updater::Release release;
  release.version = "9.9.9";
  release.url = server.url("localhost", "kav.pkg");
  release.signature = key.sign_file(site / "kav.pkg", "file:kav.pkg");
  updater::UpdaterConfig config;
  config.pubkey = key.encoded_public();
  updater::UpdaterLimits limits;
  limits.package_limit = std::max<std::uint64_t>(limits.package_limit, mib << 20);
  limits.download_folder = downloads;
  (void)kav::runtime();  // its threads exist before the measurement

  kav::Runtime runtime(2);
  const Phase phase = begin_phase();
  auto verified = kav::testing::run_and_wait(
      runtime.get_executor(), [&] { return updater::download_verified(config, release, limits); });
  end_phase("updater download", phase);
  if (verified) {
    std::printf("  a %llu MiB package, verified: %llu bytes in %s\n",
                static_cast<unsigned long long>(mib),
                static_cast<unsigned long long>((*verified)->size()), (*verified)->path().c_str());
  } else {
    std::printf("  refused: %s\n", verified.error().long_form().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int acknowledgements = argc > 1 ? std::atoi(argv[1]) : 300000;
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 500;
  backend_link(acknowledgements);
  updater(mib);
  return 0;
}
