// The verified package is a Windows Installer package: the file it was verified from is
// handed to the system's msiexec in the configured mode.

// First: Asio must come before windows.h.
#include "platform/updater/updater.h"

#include <windows.h>

#include <string>
#include <vector>

#include "core/process/process_runner.h"
#include "core/process/windows_error.h"

namespace kav::platform::updater {

namespace {

Result<std::filesystem::path> system_program(const wchar_t* name) {
  std::vector<wchar_t> buffer(MAX_PATH);
  UINT length = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
  if (length == 0 || length >= buffer.size()) return fail(last_windows_error());
  return std::filesystem::path(std::wstring(buffer.data(), length)) / name;
}

std::string utf8(const std::filesystem::path& path) {
  auto text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace

std::string_view package_file_name() {
  return "kav-connect-update.msi";
}

Status install_package(const UpdaterConfig& config, const Release&, VerifiedPackage& package) {
  const char* mode = config.install_mode == "quiet"     ? "/quiet"
                     : config.install_mode == "basicUi" ? "/qb"
                                                        : "/passive";
  auto msiexec = system_program(L"msiexec.exe");
  if (!msiexec) return fail(msiexec.error());
  // The installer reads the file after the agent has let go of it (and may have exited);
  // a later start sweeps the folder once the installer is done with it.
  package.file().hand_over();
  return process::start_detached({*msiexec, {"/i", utf8(package.path()), mode}});
}

}  // namespace kav::platform::updater
