#include <string>

#include "core/process/process_runner.h"
#include "platform/system/shell_open.h"

namespace kav::platform {

namespace {

class XdgOpen final : public ShellOpen {
 public:
  Status open_url(std::string_view url) const override {
    return process::start_detached({"xdg-open", {std::string(url)}});
  }
  Status open_folder(const std::filesystem::path& folder) const override {
    return process::start_detached({"xdg-open", {folder.string()}});
  }
};

}  // namespace

const ShellOpen& system_shell_open() {
  static const XdgOpen opener;
  return opener;
}

}  // namespace kav::platform
