#include <system_error>

#include "platform/system/executable_folder.h"

namespace kav::platform {

Result<std::filesystem::path> executable_folder() {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error::os(ec.value()));
  return program.parent_path();
}

}  // namespace kav::platform
