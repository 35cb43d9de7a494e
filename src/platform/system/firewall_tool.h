#pragma once

// What the firewall check and fix need of the OS: the running executable's own path, the
// firewall tool netsh, and the elevated start of the command interpreter. Windows: the
// System32 programs by their full paths; Linux has no Windows Firewall, so nothing named
// netsh is looked up or run (the product may run as root; only a stand-in a test names in
// the settings is run) and the elevated start is not available. A scripted one
// (fake_firewall_tool.h) for tests.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kav::platform {

inline constexpr std::string_view firewall_fix_unavailable_text =
    "The firewall fix is not available on this platform";
inline constexpr std::string_view firewall_check_unavailable_text =
    "The firewall check is not available on this platform";

class FirewallTool {
 public:
  virtual ~FirewallTool() = default;

  // The running executable's full path as the OS reports it, as UTF-8 with every unpaired
  // UTF-16 surrogate (Linux: every invalid UTF-8 sequence) replaced by U+FFFD.
  virtual Result<std::string> own_path() const = 0;

  // Whether this platform has a firewall to check (Windows; Linux only with a stand-in).
  virtual bool has_firewall_check() const = 0;

  // The netsh program to run; an OS error when there is none, and
  // firewall_check_unavailable_text without a firewall to check.
  virtual Result<std::filesystem::path> netsh_program() const = 0;

  // Whether this platform can start the command interpreter elevated (Windows only).
  virtual bool has_elevated_launch() const = 0;

  // Asks the OS shell to run the command interpreter with administrator rights, no owner
  // window, no working folder and its window hidden (ShellExecuteW, verb "runas") and
  // answers ShellExecuteW's return value: above 32 when the launch was accepted.
  virtual std::intptr_t run_interpreter_elevated(std::string_view parameters) const = 0;
};

struct FirewallToolSettings {
  // Linux, tests only: the netsh stand-in to run (a bare name is looked up in PATH); without
  // it there is no check. Windows ignores it and runs the System32 netsh.
  std::optional<std::filesystem::path> netsh;
};

std::unique_ptr<FirewallTool> make_firewall_tool(FirewallToolSettings settings = {});

}  // namespace kav::platform
