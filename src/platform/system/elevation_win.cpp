#include <windows.h>

#include "platform/system/elevation.h"

namespace kav::platform {

namespace {

class ElevatedToken final : public Elevation {
 public:
  bool is_process_elevated() const override {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    CloseHandle(token);
    return ok && size == sizeof elevation && elevation.TokenIsElevated != 0;
  }
};

}  // namespace

const Elevation& system_elevation() {
  static const ElevatedToken elevation;
  return elevation;
}

}  // namespace kav::platform
