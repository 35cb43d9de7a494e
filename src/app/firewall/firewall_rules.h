#pragma once

// The pure part of the Windows Firewall check and fix: reading netsh's rule listing,
// naming its exit status, and the command interpreter's line for the fix.

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/process/process_runner.h"

namespace kav::app {

enum class FirewallState { blocked, ok, unknown };

// "Blocked", "Ok", "Unknown": the names in log lines.
std::string_view firewall_state_log_name(FirewallState state);
// "blocked", "ok", "unknown": the answers of the firewall_status command.
std::string_view firewall_state_answer(FirewallState state);

// The form in which rule programs are compared with the own path: its display text in
// lower case by the full Unicode mapping.
std::string firewall_comparison_text(std::string_view own_path_display);

// The state that netsh's listing of inbound rules ("show rule name=all dir=in verbose")
// gives for the program whose comparison text is `own_path_comparison`.
FirewallState parse_firewall_rules(std::string_view netsh_output,
                                   std::string_view own_path_comparison);

// "exit code: 1"; a code with bit 31 set in hexadecimal ("exit code: 0xc0000005"); a
// death by signal as "signal: 9".
std::string exit_status_text(const process::ExitStatus& status);

inline constexpr std::string_view unsafe_path_text =
    "The app's path cannot be passed safely to the firewall tool";

// The parameters of the elevated command interpreter for the fix: both netsh commands, the
// second run whatever the first's outcome. /d keeps the user's AutoRun commands from running
// elevated, /v:off keeps "!" literal, and every path sits between double quotes, where the
// interpreter's other special characters are literal too. "%" is expanded even there and
// cannot be escaped on a command line, so a path holding it (or a double quote or a control
// character, which no Windows path holds) is refused with `unsafe_path_text`.
Result<std::string> firewall_fix_parameters(std::string_view netsh_program,
                                            std::string_view own_path_display);

}  // namespace kav::app
