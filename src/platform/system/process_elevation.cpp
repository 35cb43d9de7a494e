#include "platform/system/process_elevation.h"

#include "platform/system/elevation.h"

namespace kav::platform {

// One answer for the whole program: the same OS check the firewall's start-up job asks.
bool is_process_elevated() {
  return system_elevation().is_process_elevated();
}

}  // namespace kav::platform
