#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/process/windows_error.h"
#include "platform/system/elevation_restart.h"

namespace kav::platform {

namespace {

class RunasRestart final : public ElevationRestart {
 public:
  Status launch_elevated() override {
    // The wide path goes to ShellExecuteW as the system gave it, NUL-terminated: no
    // round trip through UTF-8 can alter an unusual path.
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
      const DWORD length =
          GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
      if (length == 0) return fail(last_windows_error());
      if (length < path.size()) break;
      if (path.size() >= 32768) return fail(windows_error(ERROR_INSUFFICIENT_BUFFER));
      path.resize(path.size() * 2);
    }
    const HINSTANCE result =
        ShellExecuteW(nullptr, L"runas", path.data(), nullptr, nullptr, SW_SHOWNORMAL);
    // Success is a value greater than 32.
    if (reinterpret_cast<std::intptr_t>(result) > 32) return {};
    return fail(std::string(elevation_declined_text));
  }
};

}  // namespace

ElevationRestart& system_elevation_restart() {
  static RunasRestart restart;
  return restart;
}

}  // namespace kav::platform
