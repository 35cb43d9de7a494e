#pragma once

// Relaunching this program with administrator rights (request_elevation_restart).
// Windows: ShellExecuteW "runas" on the program's own path, which shows the elevation prompt
// and returns once the user has answered. Linux: not available (there is no elevation
// prompt, and a root instance would be another device with another configuration). A
// scripted one (fake_elevation_restart.h) for tests.

#include "core/error.h"

namespace kav::platform {

inline constexpr std::string_view elevation_declined_text =
    "User declined or failed UAC elevation prompt";
inline constexpr std::string_view elevation_unavailable_text =
    "Restarting with administrator rights is not available on this platform";

class ElevationRestart {
 public:
  virtual ~ElevationRestart() = default;
  // Blocks while the prompt shows. Success: the elevated instance was started and this
  // process must end. Errors: the program's own path is unavailable (the operating
  // system's text), the prompt was declined or failed (elevation_declined_text), or the
  // platform has no elevation (elevation_unavailable_text).
  virtual Status launch_elevated() = 0;
};

ElevationRestart& system_elevation_restart();

}  // namespace kav::platform
