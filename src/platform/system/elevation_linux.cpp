#include <unistd.h>

#include "platform/system/elevation.h"

namespace kav::platform {

namespace {

class RootElevation final : public Elevation {
 public:
  bool is_process_elevated() const override { return ::geteuid() == 0; }
};

}  // namespace

const Elevation& system_elevation() {
  static const RootElevation elevation;
  return elevation;
}

}  // namespace kav::platform
