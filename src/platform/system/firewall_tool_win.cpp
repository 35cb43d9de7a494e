// The System32 programs are named by their full paths: a bare name would be looked up in
// the application's and the working folder first, and the interpreter runs elevated.

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <string>
#include <vector>

#include "core/process/windows_error.h"
#include "core/text/wide_text.h"
#include "platform/system/firewall_tool.h"

namespace kav::platform {

namespace {

Result<std::u16string> system_directory() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    UINT length = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length == 0) return fail(last_windows_error());
    if (length < buffer.size()) {
      return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), length);
    }
    buffer.resize(length + 1);
  }
}

Result<std::u16string> system_program(std::u16string_view name) {
  auto folder = system_directory();
  if (!folder) return fail(folder.error());
  return *folder + u"\\" + std::u16string(name);
}

class WindowsFirewallTool final : public FirewallTool {
 public:
  Result<std::string> own_path() const override {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
      DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (length == 0) return fail(last_windows_error());
      if (length < buffer.size()) {
        return from_wide_lossy(
            std::u16string_view(reinterpret_cast<const char16_t*>(buffer.data()), length));
      }
      if (buffer.size() >= 32768) return fail(windows_error(ERROR_INSUFFICIENT_BUFFER));
      buffer.resize(buffer.size() * 2);
    }
  }

  bool has_firewall_check() const override { return true; }

  Result<std::filesystem::path> netsh_program() const override {
    auto path = system_program(u"netsh.exe");
    if (!path) return fail(path.error());
    return std::filesystem::path(
        std::wstring(reinterpret_cast<const wchar_t*>(path->data()), path->size()));
  }

  bool has_elevated_launch() const override { return true; }

  std::intptr_t run_interpreter_elevated(std::string_view parameters) const override {
    auto interpreter = system_program(u"cmd.exe");
    // No system folder, no launch: ShellExecuteW's own answer for a missing file.
    if (!interpreter) return SE_ERR_FNF;
    interpreter->push_back(u'\0');
    const std::u16string verb = to_wide_nul("runas");
    const std::u16string wide_parameters = to_wide_nul(parameters);
    HINSTANCE result =
        ShellExecuteW(nullptr, reinterpret_cast<const wchar_t*>(verb.c_str()),
                      reinterpret_cast<const wchar_t*>(interpreter->c_str()),
                      reinterpret_cast<const wchar_t*>(wide_parameters.c_str()), nullptr, SW_HIDE);
    return reinterpret_cast<std::intptr_t>(result);
  }
};

}  // namespace

std::unique_ptr<FirewallTool> make_firewall_tool(FirewallToolSettings) {
  return std::make_unique<WindowsFirewallTool>();
}

}  // namespace kav::platform
