// The verified package is a Windows Installer package: it is written to a folder of its own
// under the temporary folder and handed to the system's msiexec in the configured mode.

// First: Asio must come before windows.h.
#include "platform/updater/updater.h"

#include <windows.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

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

Status install_package(const UpdaterConfig& config, const Release& release,
                       const std::string& verified_package) {
  const char* mode = config.install_mode == "quiet"     ? "/quiet"
                     : config.install_mode == "basicUi" ? "/qb"
                                                        : "/passive";
  auto msiexec = system_program(L"msiexec.exe");
  if (!msiexec) return fail(msiexec.error());

  std::error_code error;
  auto temp = std::filesystem::temp_directory_path(error);
  if (error) return fail(Error(error.message()));
  std::random_device random;
  auto folder = temp / fmt::format("kav-connect-update-{:08x}{:08x}", random(), random());
  if (!std::filesystem::create_directory(folder, error)) {
    return fail(Error("cannot create the update folder: " + error.message()));
  }
  auto file = folder / ("kav-connect-" + release.version + ".msi");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(verified_package.data(), static_cast<std::streamsize>(verified_package.size()));
    if (!out) return fail("cannot write the update package");
  }
  return process::start_detached({*msiexec, {"/i", utf8(file), mode}});
}

}  // namespace kav::platform::updater
