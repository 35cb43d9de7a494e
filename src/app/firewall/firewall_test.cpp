#include "app/firewall/firewall.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <thread>

#include "app/firewall/firewall_testing.h"
#include "platform/system/fake_elevation.h"
#include "platform/system/fake_firewall_tool.h"
#include "support/env_testing.h"

namespace kav::app {
namespace {

using namespace std::chrono_literals;
using testing::LogLine;

constexpr const char* imp = "kav_voda_agent::firewall::imp";
const std::string own = "C:\\Program Files\\Kav Connect\\kav-connect.exe";
const std::string blocking_rule =
    "Rule Name: Kav Connect\r\nEnabled: Yes\r\nAction: Block\r\nProgram: " + own + "\r\n";
const std::string allowing_rule =
    "Rule Name: Kav Connect\r\nEnabled: Yes\r\nAction: Allow\r\nProgram: " + own + "\r\n";

class FirewallCheck : public ::testing::Test {
 protected:
  void use_netsh(const std::string& listing, const std::string& ending = "exit 0") {
    tool.netsh_answer = testing::write_scripted_netsh(dir.path(), listing, ending);
  }
  bool netsh_ran() const { return std::filesystem::exists(dir.path() / "args"); }

  testing::TempDir dir;
  testing::LogCapture logs;
  platform::FakeFirewallTool tool;
  FirewallSettings settings;
};

TEST_F(FirewallCheck, RunsNetshWithItsExactArgumentsAndLogsTheState) {
  use_netsh(testing::testdata("netsh_show_rule_in.txt"));
  EXPECT_EQ(check_firewall(tool, settings), FirewallState::blocked);
  EXPECT_EQ(testing::read_file(dir.path() / "args"),
            "advfirewall\nfirewall\nshow\nrule\nname=all\ndir=in\nverbose\n");
  EXPECT_EQ(logs.lines(), (std::vector<LogLine>{{imp, spdlog::level::info,
                                                 "Windows Firewall for " + own + ": Blocked"}}));
}

TEST_F(FirewallCheck, OutcomesAndTheirLogLines) {
  struct Case {
    const char* name;
    std::string listing;
    std::string ending;
    FirewallState state;
    LogLine line;
  };
  const std::vector<Case> cases = {
      {"allowing rule",
       allowing_rule,
       "exit 0",
       FirewallState::ok,
       {imp, spdlog::level::info, "Windows Firewall for " + own + ": Ok"}},
      {"no rule header",
       "No rules match the specified criteria.\r\n",
       "exit 0",
       FirewallState::unknown,
       {imp, spdlog::level::info, "Windows Firewall for " + own + ": Unknown"}},
      // A failing netsh's listing is not read, however it looks.
      {"non-zero exit",
       blocking_rule,
       "exit 1",
       FirewallState::unknown,
       {imp, spdlog::level::warn, "netsh failed (exit code: 1), firewall status unknown"}},
      {"killed by a signal",
       blocking_rule,
       "kill -9 $$",
       FirewallState::unknown,
       {imp, spdlog::level::warn, "netsh failed (signal: 9), firewall status unknown"}},
  };
  for (const auto& c : cases) {
    testing::LogCapture capture;
    use_netsh(c.listing, c.ending);
    EXPECT_EQ(check_firewall(tool, settings), c.state) << c.name;
    EXPECT_EQ(capture.lines(), std::vector<LogLine>{c.line}) << c.name;
  }
}

TEST_F(FirewallCheck, NetshThatCannotRunOrHangsIsUnknown) {
  tool.netsh_answer = dir.path() / "no-netsh-here";
  EXPECT_EQ(check_firewall(tool, settings), FirewallState::unknown);

  settings.netsh_timeout = 200ms;
  use_netsh(blocking_rule, "exec sleep 30");
  EXPECT_EQ(check_firewall(tool, settings), FirewallState::unknown);

  EXPECT_EQ(
      logs.lines(),
      (std::vector<LogLine>{
          {imp, spdlog::level::warn, "netsh not available: No such file or directory (os error 2)"},
          {imp, spdlog::level::warn, "netsh not available: timed out after 0.2s"}}));
}

TEST_F(FirewallCheck, UnknownOwnPathEndsSilentlyWithoutNetsh) {
  use_netsh(blocking_rule);
  tool.own_path_answer = fail("no module file name");
  EXPECT_EQ(check_firewall(tool, settings), FirewallState::unknown);
  EXPECT_FALSE(netsh_ran());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(FirewallCheck, SettingsDefaults) {
  EXPECT_EQ(FirewallSettings{}.netsh_timeout, 60s);
}

TEST_F(FirewallCheck, FixLaunchesTheElevatedInterpreterOnce) {
  use_netsh("");
  ASSERT_TRUE(fix_firewall_rules(tool).has_value());
  auto launches = tool.launches();
  ASSERT_EQ(launches.size(), 1u);
  auto expected = firewall_fix_parameters(tool.netsh_answer->string(), own);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(launches[0], *expected);
  EXPECT_FALSE(netsh_ran()) << "the fix does not run netsh itself";
  EXPECT_EQ(logs.lines(), (std::vector<LogLine>{{imp, spdlog::level::info,
                                                 "Started the Windows Firewall fix for " + own}}));
}

TEST_F(FirewallCheck, FixErrors) {
  struct Case {
    const char* name;
    std::function<void(platform::FakeFirewallTool&)> script;
    const char* error;
    bool launched;
  };
  const std::vector<Case> cases = {
      {"consent refused (SE_ERR_ACCESSDENIED)", [](auto& t) { t.launch_answer = 5; },
       "Administrator permission was not given", true},
      {"32 is still a failure", [](auto& t) { t.launch_answer = 32; },
       "Administrator permission was not given", true},
      {"own path unknown", [](auto& t) { t.own_path_answer = fail("gone"); },
       "Cannot find the app's own path", false},
      {"no elevated launch on this platform", [](auto& t) { t.elevated_launch = false; },
       "The firewall fix is not available on this platform", false},
      {"a path the interpreter would expand",
       [](auto& t) { t.own_path_answer = std::string("C:\\%TEMP%\\kav.exe"); },
       "The app's path cannot be passed safely to the firewall tool", false},
  };
  for (const auto& c : cases) {
    platform::FakeFirewallTool scripted;
    scripted.netsh_answer = std::filesystem::path("C:\\Windows\\system32\\netsh.exe");
    c.script(scripted);
    auto fixed = fix_firewall_rules(scripted);
    ASSERT_FALSE(fixed.has_value()) << c.name;
    EXPECT_EQ(fixed.error().text(), c.error) << c.name;
    EXPECT_EQ(scripted.launches().size(), c.launched ? 1u : 0u) << c.name;
  }
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(FirewallCheck, StartupChecksOnlyWhenElevatedAndFixesOnlyBlocked) {
  platform::FakeElevation not_elevated(false);
  use_netsh(blocking_rule);
  startup_firewall_check(tool, not_elevated, settings);
  EXPECT_FALSE(netsh_ran());
  EXPECT_TRUE(tool.launches().empty());

  platform::FakeElevation elevated(true);
  use_netsh(allowing_rule);
  startup_firewall_check(tool, elevated, settings);
  EXPECT_TRUE(netsh_ran());
  EXPECT_TRUE(tool.launches().empty());

  use_netsh(blocking_rule);
  startup_firewall_check(tool, elevated, settings);
  EXPECT_EQ(tool.launches().size(), 1u);

  tool.launch_answer = 2;
  startup_firewall_check(tool, elevated, settings);
  auto lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), (LogLine{"kav_voda_agent::firewall", spdlog::level::warn,
                                   "Could not fix the firewall: Administrator permission was not "
                                   "given"}));
}

TEST_F(FirewallCheck, StatusRunsOnTheBlockingPool) {
  boost::asio::io_context io;
  BlockingPool pool(1s);
  use_netsh(allowing_rule);
  auto shared = std::make_shared<platform::FakeFirewallTool>();
  shared->netsh_answer = tool.netsh_answer;
  std::optional<FirewallState> answer;
  boost::asio::co_spawn(io, firewall_status(pool, shared, settings),
                        [&](std::exception_ptr error, FirewallState state) {
                          ASSERT_FALSE(error);
                          answer = state;
                        });
  io.run();
  EXPECT_EQ(answer, FirewallState::ok);
}

TEST_F(FirewallCheck, CancelledStatusIsUnknown) {
  // The pool ends first: it waits for the job, whose completion still refers to the context.
  boost::asio::io_context io;
  BlockingPool pool(1s);
  // netsh blocks until the test opens the gate, so the cancellation comes first.
  auto gate = dir.path() / "gate";
  use_netsh(blocking_rule, "while [ ! -e '" + gate.string() + "' ]; do sleep 0.01; done; exit 0");
  auto shared = std::make_shared<platform::FakeFirewallTool>();
  shared->netsh_answer = tool.netsh_answer;
  boost::asio::cancellation_signal cancel;
  std::optional<FirewallState> answer;
  boost::asio::co_spawn(io, firewall_status(pool, shared, settings),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr error, FirewallState state) {
                              ASSERT_FALSE(error);
                              answer = state;
                            }));
  io.poll();
  for (int i = 0; i < 2000 && !netsh_ran(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(netsh_ran());
  cancel.emit(boost::asio::cancellation_type::terminal);
  // The answer comes at once; the job itself runs on until netsh ends.
  for (int i = 0; i < 2000 && !answer; ++i) {
    io.poll();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(answer, FirewallState::unknown);
  testing::write_file(gate, "");
}

// The Linux layer itself: the own path is this test program; there is no Windows Firewall,
// so the check is unknown without a word of warning and nothing named netsh on PATH runs
// (the product may run as root), unless the setting names a stand-in; the fix is unavailable.
TEST(FirewallLinuxTool, WithoutNetshAndWithAStandIn) {
  testing::TempDir on_path;
  testing::write_scripted_netsh(on_path.path(), "Rule Name: x\n");
  kav::env::ScopedEnv env;
  env.set("PATH", on_path.path().string() + ":" + std::getenv("PATH"));
  testing::LogCapture logs;
  auto absent = platform::make_firewall_tool();
  EXPECT_FALSE(absent->has_firewall_check());
  EXPECT_EQ(check_firewall(*absent), FirewallState::unknown);
  EXPECT_FALSE(std::filesystem::exists(on_path.path() / "args")) << "a netsh on PATH ran";
  ASSERT_FALSE(absent->netsh_program().has_value());
  EXPECT_EQ(absent->netsh_program().error().text(),
            "The firewall check is not available on this platform");
  auto missing = platform::make_firewall_tool({"kav-netsh-that-does-not-exist"});
  EXPECT_EQ(check_firewall(*missing), FirewallState::unknown);
  auto fixed = fix_firewall_rules(*absent);
  ASSERT_FALSE(fixed.has_value());
  EXPECT_EQ(fixed.error().text(), "The firewall fix is not available on this platform");

  auto own_path = absent->own_path();
  ASSERT_TRUE(own_path.has_value());
  EXPECT_EQ(std::filesystem::path(*own_path), std::filesystem::canonical("/proc/self/exe"));

  testing::TempDir dir;
  std::string upper = *own_path;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto stand_in = testing::write_scripted_netsh(
      dir.path(), "Rule Name: x\nEnabled: yes\nAction: block\nProgram: " + upper + "\n");
  auto scripted = platform::make_firewall_tool({stand_in});
  EXPECT_EQ(check_firewall(*scripted), FirewallState::blocked);

  EXPECT_EQ(
      logs.lines(),
      (std::vector<LogLine>{
          {imp, spdlog::level::debug, "The firewall check is not available on this platform"},
          {imp, spdlog::level::warn, "netsh not available: No such file or directory (os error 2)"},
          {imp, spdlog::level::info, "Windows Firewall for " + *own_path + ": Blocked"}}));
}

}  // namespace
}  // namespace kav::app
