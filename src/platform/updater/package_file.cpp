#include "platform/updater/package_file.h"

#include <system_error>

namespace kav::platform::updater {

void sweep_package_folders(const std::filesystem::path& parent) {
  std::error_code error;
  const std::filesystem::path folder =
      parent.empty() ? std::filesystem::temp_directory_path(error) : parent;
  if (error) return;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return;
  for (const auto& entry : entries) {
    const auto name = entry.path().filename().string();
    if (!name.starts_with(package_folder_prefix)) continue;
    // A link stays: only a real folder of ours goes, and the removal never follows links.
    if (std::filesystem::symlink_status(entry.path(), error).type() !=
        std::filesystem::file_type::directory) {
      continue;
    }
    std::filesystem::remove_all(entry.path(), error);  // another user's or in use: stays
  }
}

}  // namespace kav::platform::updater
