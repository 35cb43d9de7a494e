#include "app/firewall/firewall.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "core/env.h"
#include "core/log.h"
#include "core/process/process_runner.h"

namespace kav::app {

namespace {

constexpr std::string_view imp_target = "kav_voda_agent::firewall::imp";
constexpr std::string_view startup_target = "kav_voda_agent::firewall";

// The program's path as the UTF-8 text the interpreter's line is made of; string() would
// give the ANSI code page on Windows.
std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

platform::FirewallToolSettings& system_tool_settings() {
  static platform::FirewallToolSettings settings;
  return settings;
}

}  // namespace

void use_test_facility_firewall_tool() {
  if (auto netsh = env::non_blank("KAV_E2E_NETSH")) {
    system_tool_settings().netsh = std::filesystem::path(*netsh);
  }
}

std::shared_ptr<const platform::FirewallTool> system_firewall_tool() {
  static const std::shared_ptr<const platform::FirewallTool> tool =
      platform::make_firewall_tool(system_tool_settings());
  return tool;
}

FirewallState check_firewall(const platform::FirewallTool& tool, const FirewallSettings& settings) {
  auto own_path = tool.own_path();
  if (!own_path) return FirewallState::unknown;
  auto log = log::get(imp_target);
  // Not a fault worth a warning: this platform has no Windows Firewall.
  if (!tool.has_firewall_check()) {
    log->debug("{}", platform::firewall_check_unavailable_text);
    return FirewallState::unknown;
  }

  auto netsh = tool.netsh_program();
  if (!netsh) {
    log->warn("netsh not available: {}", netsh.error().long_form());
    return FirewallState::unknown;
  }
  process::Command command{
      *netsh, {"advfirewall", "firewall", "show", "rule", "name=all", "dir=in", "verbose"}, true};
  auto output = process::run(command, settings.netsh_timeout);
  if (!output) {
    log->warn("netsh not available: {}", output.error().long_form());
    return FirewallState::unknown;
  }
  if (!output->status.success()) {
    log->warn("netsh failed ({}), firewall status unknown", exit_status_text(output->status));
    return FirewallState::unknown;
  }

  FirewallState state = parse_firewall_rules(output->out, firewall_comparison_text(*own_path));
  log->info("Windows Firewall for {}: {}", *own_path, firewall_state_log_name(state));
  return state;
}

Status fix_firewall_rules(const platform::FirewallTool& tool) {
  auto own_path = tool.own_path();
  if (!own_path) return fail("Cannot find the app's own path");
  if (!tool.has_elevated_launch())
    return fail(std::string(platform::firewall_fix_unavailable_text));
  auto netsh = tool.netsh_program();
  if (!netsh) return fail(netsh.error());
  auto parameters = firewall_fix_parameters(utf8_text(*netsh), *own_path);
  if (!parameters) return fail(parameters.error());
  if (tool.run_interpreter_elevated(*parameters) <= 32)
    return fail("Administrator permission was not given");
  log::get(imp_target)->info("Started the Windows Firewall fix for {}", *own_path);
  return {};
}

void startup_firewall_check(const platform::FirewallTool& tool,
                            const platform::Elevation& elevation,
                            const FirewallSettings& settings) {
  if (!elevation.is_process_elevated()) return;
  if (check_firewall(tool, settings) != FirewallState::blocked) return;
  if (auto fixed = fix_firewall_rules(tool); !fixed) {
    log::get(startup_target)->warn("Could not fix the firewall: {}", fixed.error().long_form());
  }
}

boost::asio::awaitable<FirewallState> firewall_status(
    BlockingPool& pool, std::shared_ptr<const platform::FirewallTool> tool,
    FirewallSettings settings) {
  // Written by the job; read only after the job's completion reached this coroutine.
  auto state = std::make_shared<std::optional<FirewallState>>();
  auto job = [tool = std::move(tool), settings, state] {
    *state = check_firewall(*tool, settings);
  };
  std::tuple<std::exception_ptr> outcome =
      co_await pool.async_run(std::move(job), boost::asio::as_tuple(boost::asio::use_awaitable));
  std::exception_ptr error = std::get<0>(outcome);
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& aborted) {
      // The wait was cancelled: the job did not run, or nobody waits for its state.
      if (aborted.code() == boost::asio::error::operation_aborted) co_return FirewallState::unknown;
      throw;
    }
  }
  co_return state->value_or(FirewallState::unknown);
}

}  // namespace kav::app
