#include <string>

#include "platform/system/elevation_restart.h"

namespace kav::platform {

namespace {

class NoElevationRestart final : public ElevationRestart {
 public:
  Status launch_elevated() override { return fail(std::string(elevation_unavailable_text)); }
};

}  // namespace

ElevationRestart& system_elevation_restart() {
  static NoElevationRestart restart;
  return restart;
}

}  // namespace kav::platform
