/*
 * Compares the effective user id, so a set-user-id start counts too.
 */
#include <unistd.h>

#include "platform/process_elevation.h"

namespace kav::platform {

bool is_process_elevated() {
  return geteuid() == 0;
}

}  // namespace kav::platform
