// The programs are named by their full paths, so no planted copy in the application's or
// the working folder runs instead.

#include <windows.h>

#include <string>
#include <vector>

#include "core/process/process_runner.h"
#include "core/process/windows_error.h"
#include "core/text/wide_text.h"
#include "platform/system/shell_open.h"

namespace kav::platform {

namespace {

using FolderQuery = UINT(WINAPI*)(LPWSTR, UINT);

Result<std::filesystem::path> in_folder(FolderQuery query, const wchar_t* name) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    UINT length = query(buffer.data(), static_cast<UINT>(buffer.size()));
    if (length == 0) return fail(last_windows_error());
    if (length < buffer.size()) {
      return std::filesystem::path(std::wstring(buffer.data(), length)) / name;
    }
    buffer.resize(length + 1);
  }
}

class WindowsShellOpen final : public ShellOpen {
 public:
  Status open_url(std::string_view url) const override {
    auto rundll32 = in_folder(GetSystemDirectoryW, L"rundll32.exe");
    if (!rundll32) return fail(rundll32.error());
    // The serialised URL holds no blank or quote, so it goes unquoted: rundll32 would pass
    // quotes on to the protocol handler.
    return process::start_detached(
        {*rundll32, {"url.dll,FileProtocolHandler", std::string(url)}, true});
  }

  Status open_folder(const std::filesystem::path& folder) const override {
    auto explorer = in_folder(GetSystemWindowsDirectoryW, L"explorer.exe");
    if (!explorer) return fail(explorer.error());
    auto text = folder.u8string();
    return process::start_detached(
        {*explorer, {std::string(reinterpret_cast<const char*>(text.data()), text.size())}});
  }
};

}  // namespace

const ShellOpen& system_shell_open() {
  static const WindowsShellOpen opener;
  return opener;
}

}  // namespace kav::platform
