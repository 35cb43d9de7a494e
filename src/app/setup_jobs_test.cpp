/*
 * Runs run_setup_jobs with a fake firewall tool and a scripted netsh, once as an unelevated and
 * once as an elevated process. The autostart has run by the time the call returns, so its effect
 * is checked at once. The firewall check runs on a detached thread that cannot be joined, so the
 * tests poll for a trace it leaves: the elevation question it asked, or the log line it wrote.
 */
#include "app/setup_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/firewall/firewall_testing.h"
#include "platform/system/fake_firewall_tool.h"

namespace kav::app {
namespace {

using namespace std::chrono_literals;

// Counts the questions, so a test knows when the detached thread has asked. Static
// storage: the thread may still be returning from the call when the test ends.
class CountingElevation final : public platform::Elevation {
 public:
  bool is_process_elevated() const override {
    asked.fetch_add(1);
    return elevated.load();
  }
  std::atomic<bool> elevated{false};
  // Mutable because the question is a const method, atomic because the detached thread counts
  // while the test polls.
  mutable std::atomic<int> asked{0};
};

template <class Condition>
bool eventually(Condition condition) {
  // 2000 rounds of 5 ms give the thread at least 10 seconds. The call after the loop catches a
  // condition that came true during the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

TEST(PermissionSetupHook, UnelevatedStartStartsTheThreadWhichEndsWithoutNetsh) {
  static CountingElevation elevation;
  testing::TempDir dir;
  auto tool = std::make_shared<platform::FakeFirewallTool>();
  tool->netsh_answer = testing::write_scripted_netsh(dir.path(), "");
  int autostarts = 0;
  SetupJobs jobs{tool, &elevation, {}, [&](const platform::AppHandle&) { ++autostarts; }};

  EXPECT_TRUE(run_setup_jobs(platform::AppHandle(), jobs).has_value());
  EXPECT_EQ(autostarts, 1);
  ASSERT_TRUE(eventually([] { return elevation.asked.load() == 1; }));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "args"));
}

TEST(PermissionSetupHook, ElevatedStartChecksAndFixesOnItsOwnThread) {
  static CountingElevation elevation;
  elevation.elevated = true;
  testing::TempDir dir;
  testing::LogCapture logs;
  auto tool = std::make_shared<platform::FakeFirewallTool>();
  // The scripted rule is an enabled block on the path the fake tool reports as its own, so the
  // check finds something to fix.
  tool->netsh_answer = testing::write_scripted_netsh(
      dir.path(), "Rule Name: x\nEnabled: Yes\nAction: Block\nProgram: " +
                      tool->own_path_answer.value() + "\n");
  bool autostarted = false;
  SetupJobs jobs{tool, &elevation, {}, [&](const platform::AppHandle&) { autostarted = true; }};

  ASSERT_TRUE(run_setup_jobs(platform::AppHandle(), jobs).has_value());
  EXPECT_TRUE(autostarted);
  // The fix's log line is the thread's last act.
  ASSERT_TRUE(eventually([&] {
    auto lines = logs.lines();
    return !lines.empty() && lines.back().text.starts_with("Started the Windows Firewall fix");
  }));
  EXPECT_EQ(tool->launches().size(), 1u);
}

}  // namespace
}  // namespace kav::app
