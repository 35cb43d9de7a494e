#include "platform/system/downloads_folder.h"

#include <string>

namespace kav::platform {

std::optional<std::filesystem::path> xdg_download_dir(std::string_view user_dirs,
                                                      const std::filesystem::path& home) {
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR=";
  std::optional<std::filesystem::path> found;
  while (!user_dirs.empty()) {
    std::size_t end = user_dirs.find('\n');
    std::string_view line = user_dirs.substr(0, end);
    user_dirs = end == std::string_view::npos ? std::string_view{} : user_dirs.substr(end + 1);
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    if (line.size() < 2 || line.front() != '"') continue;
    std::size_t close = line.find('"', 1);
    if (close == std::string_view::npos) continue;
    std::string_view value = line.substr(1, close - 1);
    if (value.starts_with("$HOME")) {
      std::string_view rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
      // "$HOME/" alone is the home folder itself, which the XDG rules read as "not set".
      if (rest.empty() || home.empty()) {
        found.reset();
        continue;
      }
      found = home / std::string(rest);
    } else if (value.starts_with('/')) {
      found = std::filesystem::path(std::string(value));
    }
  }
  return found;
}

}  // namespace kav::platform
