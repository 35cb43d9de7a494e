#include "platform/updater/updater.h"

namespace kav::platform::updater {

Status install_package(const UpdaterConfig&, const Release&, const std::string&) {
  return fail("Installing updates is not supported on this platform");
}

}  // namespace kav::platform::updater
