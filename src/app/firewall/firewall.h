#pragma once

// The Windows Firewall check and fix: whether an enabled inbound rule blocks the agent's own
// executable, and its repair by one elevated command interpreter that replaces every rule of
// the executable with one inbound allow rule.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app/firewall/firewall_rules.h"
#include "core/async/blocking_pool.h"
#include "core/error.h"
#include "platform/system/elevation.h"
#include "platform/system/firewall_tool.h"

namespace kav::app {

struct FirewallSettings {
  // netsh that has not ended by then is killed and the state is unknown.
  std::chrono::milliseconds netsh_timeout = std::chrono::seconds(60);
};

// The operating system's firewall tool, made once.
std::shared_ptr<const platform::FirewallTool> system_firewall_tool();

// The test facility (--automation) only, before the tool's first use: on Linux, a window
// test's netsh stand-in named by KAV_E2E_NETSH is what the check runs. Windows always runs
// its own netsh.
void use_test_facility_firewall_tool();

// Runs netsh and reads its listing. Blocks the calling thread while netsh runs: call it on
// the start-up firewall thread or the blocking pool only.
FirewallState check_firewall(const platform::FirewallTool& tool,
                             const FirewallSettings& settings = {});

// Launches the elevated fix; does not wait for netsh.
Status fix_firewall_rules(const platform::FirewallTool& tool);

// The start-up job: on an elevated start, the check, and the fix when a rule blocks us.
void startup_firewall_check(const platform::FirewallTool& tool,
                            const platform::Elevation& elevation,
                            const FirewallSettings& settings = {});

// The body of the firewall_status command: the check as a blocking-pool job; a job that
// never ran (its wait was cancelled) counts as unknown.
boost::asio::awaitable<FirewallState> firewall_status(
    BlockingPool& pool, std::shared_ptr<const platform::FirewallTool> tool,
    FirewallSettings settings = {});

}  // namespace kav::app
