#pragma once

// The user's Downloads folder: the Downloads known folder on Windows; on Linux the XDG
// download folder (XDG_DOWNLOAD_DIR of user-dirs.dirs), else ~/Downloads.

#include <filesystem>
#include <optional>
#include <string_view>

namespace kav::platform {

// None when the system names no such folder.
std::optional<std::filesystem::path> downloads_folder();

// The folder that one user-dirs.dirs text names for XDG_DOWNLOAD_DIR: a double-quoted
// value, "$HOME/..." relative to `home` or an absolute path; none when the key is absent or
// its value is neither (the XDG rules allow nothing else). The last line with the key wins,
// as when the file is sourced by a shell.
std::optional<std::filesystem::path> xdg_download_dir(std::string_view user_dirs,
                                                      const std::filesystem::path& home);

}  // namespace kav::platform
