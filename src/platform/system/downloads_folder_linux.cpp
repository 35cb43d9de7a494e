#include "core/env.h"
#include "platform/system/downloads_folder.h"
#include "platform/system/files.h"

namespace kav::platform {

std::optional<std::filesystem::path> downloads_folder() {
  auto home = env::raw("HOME");
  std::filesystem::path home_path;
  if (home && !home->empty()) home_path = *home;
  std::filesystem::path config;
  if (auto xdg = env::raw("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) {
    config = *xdg;
  } else if (!home_path.empty()) {
    config = home_path / ".config";
  }
  if (!config.empty()) {
    if (auto text = read_whole_file(config / "user-dirs.dirs")) {
      if (auto folder = xdg_download_dir(*text, home_path)) return folder;
    }
  }
  if (home_path.empty()) return std::nullopt;
  return home_path / "Downloads";
}

}  // namespace kav::platform
