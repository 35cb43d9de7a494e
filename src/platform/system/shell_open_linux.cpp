#include <string>

#include "core/process/process_runner.h"
#include "platform/system/shell_open.h"

namespace kav::platform {

namespace {

// Without it the start's own error ("No such file or directory") would read as if the
// folder or link were missing.
Status xdg_open(std::string argument) {
  if (!process::find_program("xdg-open")) {
    return fail("the desktop's opener, xdg-open, is not installed");
  }
  return process::start_detached({"xdg-open", {std::move(argument)}});
}

class XdgOpen final : public ShellOpen {
 public:
  Status open_url(std::string_view url) const override { return xdg_open(std::string(url)); }
  Status open_folder(const std::filesystem::path& folder) const override {
    return xdg_open(folder.string());
  }
};

}  // namespace

const ShellOpen& system_shell_open() {
  static const XdgOpen opener;
  return opener;
}

}  // namespace kav::platform
