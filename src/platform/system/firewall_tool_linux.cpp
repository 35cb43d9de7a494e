#include <filesystem>
#include <system_error>

#include "core/process/process_runner.h"
#include "core/text/unicode.h"
#include "platform/system/firewall_tool.h"

namespace kav::platform {

namespace {

class LinuxFirewallTool final : public FirewallTool {
 public:
  explicit LinuxFirewallTool(FirewallToolSettings settings) : settings_(std::move(settings)) {}

  Result<std::string> own_path() const override {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail(Error::os(error.value()));
    return unicode::decode_utf8_lossy(path.native());
  }

  bool has_firewall_check() const override { return settings_.netsh.has_value(); }

  Result<std::filesystem::path> netsh_program() const override {
    if (!settings_.netsh) return fail(std::string(firewall_check_unavailable_text));
    return process::find_program(*settings_.netsh);
  }

  bool has_elevated_launch() const override { return false; }

  // ShellExecuteW's "out of resources": never reached, has_elevated_launch() is false.
  std::intptr_t run_interpreter_elevated(std::string_view) const override { return 0; }

 private:
  FirewallToolSettings settings_;
};

}  // namespace

std::unique_ptr<FirewallTool> make_firewall_tool(FirewallToolSettings settings) {
  return std::make_unique<LinuxFirewallTool>(std::move(settings));
}

}  // namespace kav::platform
