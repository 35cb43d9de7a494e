/*
 * Runs the watchdog with a zero wait against one fake peer per connection state, and once against
 * a session already destroyed, then checks both the peer-closed queue and the captured log. All
 * cases share one queue and one log sink.
 */
#include "session/viewer_watchdog.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "core/async/runtime.h"
#include "core/log.h"
#include "rtc/fake_peer_connection.h"
#include "support/async_testing.h"

namespace kav::session {
namespace {

using namespace std::chrono_literals;

TEST(EventDispatchWatchdog, EndsOnlyASessionWhoseViewerNeverConnected) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  // Level and message only, with no timestamp, so the lines can be compared exactly.
  sink->set_pattern("%l %v");
  auto logger = log::get("kav_voda_agent");
  logger->sinks().push_back(sink);

  Runtime runtime{1};
  auto [tx, rx] = make_queue<std::string>();
  struct Case {
    std::optional<rtc::PeerConnectionState> state;  // none: the session is gone
    bool reported;
  };
  const Case cases[] = {
      {rtc::PeerConnectionState::new_, true},
      {rtc::PeerConnectionState::connecting, true},
      {rtc::PeerConnectionState::connected, false},
      {rtc::PeerConnectionState::disconnected, false},
      {rtc::PeerConnectionState::failed, false},
      {rtc::PeerConnectionState::closed, false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto peer = rtc::FakePeerConnection::create(runtime.get_executor());
    // For new_ nothing is emitted: the fake peer stays in the state it was created with.
    if (c.state && *c.state != rtc::PeerConnectionState::new_)
      peer->emit_connection_state(*c.state);
    auto session = std::make_shared<HostSession>("s-1", peer);
    std::weak_ptr<HostSession> weak = session;
    // Drops the only strong reference, so the weak pointer has expired before the watchdog runs.
    if (!c.state) session.reset();
    kav::testing::run_and_wait(runtime.get_executor(),
                               [&]() { return viewer_connect_watchdog("s-1", weak, tx, 0ms); });
    // Takes this case's report off the shared queue, so it cannot be counted for the next case.
    auto sent = rx.try_recv();
    EXPECT_EQ(sent.has_value(), c.reported) << (c.state ? static_cast<int>(*c.state) : -1);
    if (sent) {
      EXPECT_EQ(*sent, "s-1");
    }
  }
  const auto lines = sink->last_formatted();
  // Detached before the ASSERT below, which returns from the test on failure and would leave the
  // sink on the logger.
  logger->sinks().pop_back();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "warning Viewer never connected to session s-1\n");
}

}  // namespace
}  // namespace kav::session
