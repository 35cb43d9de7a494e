#include "platform/updater/updater.h"

namespace kav::platform::updater {

std::string_view package_file_name() {
  return "kav-connect-update";
}

Status install_package(const UpdaterConfig&, const Release&, VerifiedPackage&) {
  return fail("Installing updates is not supported on this platform");
}

}  // namespace kav::platform::updater
