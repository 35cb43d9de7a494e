#include "app/firewall/firewall_rules.h"

#include <fmt/format.h>

#include <optional>

#include "core/text/case_mapping.h"
#include "core/text/unicode.h"

namespace kav::app {

namespace {

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

struct RuleBlock {
  std::optional<std::string> program;
  std::optional<std::string> action;
  std::optional<std::string> enabled;

  bool blocks(std::string_view own_path_comparison) const {
    return equals_ignoring_ascii_case(program.value_or(""), own_path_comparison) &&
           equals_ignoring_ascii_case(action.value_or(""), "block") &&
           equals_ignoring_ascii_case(enabled.value_or(""), "yes");
  }
};

bool safe_inside_quotes(std::string_view text) {
  for (char c : text) {
    if (c == '%' || c == '"' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

}  // namespace

std::string_view firewall_state_log_name(FirewallState state) {
  switch (state) {
    case FirewallState::blocked:
      return "Blocked";
    case FirewallState::ok:
      return "Ok";
    case FirewallState::unknown:
      break;
  }
  return "Unknown";
}

std::string_view firewall_state_answer(FirewallState state) {
  switch (state) {
    case FirewallState::blocked:
      return "blocked";
    case FirewallState::ok:
      return "ok";
    case FirewallState::unknown:
      break;
  }
  return "unknown";
}

std::string firewall_comparison_text(std::string_view own_path_display) {
  return unicode::to_lower_full(own_path_display);
}

FirewallState parse_firewall_rules(std::string_view netsh_output,
                                   std::string_view own_path_comparison) {
  const std::string text = unicode::decode_utf8_lossy(netsh_output);
  RuleBlock block;
  bool found = false;
  bool seen = false;
  auto evaluate = [&] {
    if (block.blocks(own_path_comparison)) found = true;
  };

  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = unicode::trim_white_space(line.substr(0, colon));
    std::string value(unicode::trim_white_space(line.substr(colon + 1)));
    if (key == "Rule Name") {
      evaluate();
      block = RuleBlock{};
      seen = true;
    } else if (key == "Enabled") {
      block.enabled = std::move(value);
    } else if (key == "Action") {
      block.action = std::move(value);
    } else if (key == "Program") {
      block.program = std::move(value);
    }
  }
  evaluate();

  if (found) return FirewallState::blocked;
  return seen ? FirewallState::ok : FirewallState::unknown;
}

std::string exit_status_text(const process::ExitStatus& status) {
  if (status.kind == process::ExitStatus::Kind::signalled) {
    return fmt::format("signal: {}", status.code);
  }
  if ((status.code & 0x80000000u) != 0) return fmt::format("exit code: {:#x}", status.code);
  return fmt::format("exit code: {}", status.code);
}

Result<std::string> firewall_fix_parameters(std::string_view netsh_program,
                                            std::string_view own_path_display) {
  if (!safe_inside_quotes(netsh_program) || !safe_inside_quotes(own_path_display)) {
    return fail(std::string(unsafe_path_text));
  }
  // With /s the interpreter drops the outermost pair of quotes and runs the rest as it is.
  return fmt::format(
      "/d /v:off /s /c \"\"{0}\" advfirewall firewall delete rule name=all program=\"{1}\" & "
      "\"{0}\" advfirewall firewall add rule name=\"Kav Connect\" dir=in action=allow "
      "program=\"{1}\" enable=yes profile=any\"",
      netsh_program, own_path_display);
}

}  // namespace kav::app
