/*
 * Derives the log folder and file by joining fixed names onto the local data folder.
 */
#include "app/log/app_log_paths.h"

#include "core/paths.h"

namespace kav::app {

std::filesystem::path log_dir() {
  return paths::local_data_dir() / "KavVoda" / "logs";
}

std::filesystem::path log_file_path() {
  return log_dir() / "kav-connect.log";
}

}  // namespace kav::app
