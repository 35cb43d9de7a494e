#include "peer/ice_log.h"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <boost/asio/io_context.hpp>

#include "core/log.h"
#include "rtc/fake_peer_connection.h"

namespace kav::peer {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

struct IceLog : ::testing::Test {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
  std::shared_ptr<spdlog::logger> logger = log::get(ice_log_target);

  IceLog() {
    sink->set_pattern("%l|%n|%v");
    logger->sinks().push_back(sink);
  }
  ~IceLog() override { logger->sinks().pop_back(); }
  std::vector<std::string> lines() {
    auto formatted = sink->last_formatted();
    for (auto& line : formatted) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return formatted;
  }
};

TEST_F(IceLog, LinesCarryTheSideTheTargetAndTheElapsedMilliseconds) {
  const auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(1500);
  log_ice_candidate("host", start, "candidate:1 1 udp 2122252543 10.0.0.1 50000 typ host");
  log_remote_candidate("viewer", "candidate:2 1 udp 1 10.0.0.2 50001 typ host");
  log_ice_state("viewer", start, rtc::IceConnectionState::checking);
  log_selected_pair("host", start,
                    {{"udp", rtc::CandidateType::host, "10.0.0.1", 50000},
                     {"udp", rtc::CandidateType::srflx, "198.51.100.7", 61000}});
  const auto l = lines();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_THAT(l[0], MatchesRegex("info\\|kav_voda_agent::ice_log\\|\\[host\\] local candidate "
                                 "after 15[0-9][0-9] ms: candidate:1 1 udp 2122252543 "
                                 "10\\.0\\.0\\.1 50000 typ host"));
  EXPECT_EQ(l[1],
            "info|kav_voda_agent::ice_log|[viewer] remote candidate: candidate:2 1 udp 1 "
            "10.0.0.2 50001 typ host");
  EXPECT_THAT(l[2], MatchesRegex(".*\\|\\[viewer\\] ICE state checking after 15[0-9][0-9] ms"));
  EXPECT_THAT(l[3], MatchesRegex(".*\\|\\[host\\] ICE selected pair after 15[0-9][0-9] ms: "
                                 "\\(local\\) udp host 10\\.0\\.0\\.1:50000 <-> \\(remote\\) "
                                 "udp srflx 198\\.51\\.100\\.7:61000"));
}

TEST_F(IceLog, StateNamesAreTheStacksLowerCaseNames) {
  using S = rtc::IceConnectionState;
  std::vector<std::string_view> names;
  for (S s : {S::new_, S::checking, S::connected, S::completed, S::disconnected, S::failed,
              S::closed, S::unspecified}) {
    names.push_back(ice_state_name(s));
  }
  EXPECT_THAT(names, ElementsAre("new", "checking", "connected", "completed", "disconnected",
                                 "failed", "closed", "Unspecified"));
}

TEST_F(IceLog, InstalledLoggingWritesStateAndPairChangesOfTheConnection) {
  boost::asio::io_context io;
  auto peer = rtc::FakePeerConnection::create(io.get_executor());
  install_ice_logging(*peer, "viewer", std::chrono::steady_clock::now());
  peer->emit_selected_pair({{"udp", rtc::CandidateType::relay, "10.0.0.9", 3478},
                            {"udp", rtc::CandidateType::host, "10.0.0.2", 50001}});
  peer->emit_ice_connection_state(rtc::IceConnectionState::connected);
  io.run();
  const auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_THAT(l[0], MatchesRegex(".*\\|\\[viewer\\] ICE selected pair after [0-9]+ ms: \\(local\\) "
                                 "udp relay 10\\.0\\.0\\.9:3478 <-> \\(remote\\) udp host "
                                 "10\\.0\\.0\\.2:50001"));
  EXPECT_THAT(l[1], MatchesRegex(".*\\|\\[viewer\\] ICE state connected after [0-9]+ ms"));
}

}  // namespace
}  // namespace kav::peer
