#pragma once

// Whole-file reading and replacement, as the configuration and the host name need it.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kav::platform {

// The file's bytes; the OS error when it cannot be opened or read (a folder included).
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Replaces the file as a whole, creating its folder and the folder's missing parents.
// The content goes to a temporary file in the same folder, reaches the disk and is then
// renamed over the old file, so a crash leaves the old or the new file, never a part.
// The file is the owner's only and so is its own folder (created so, and tightened when
// found open). The error is the OS error of the folder creation or of the write.
Status replace_owner_only_file(const std::filesystem::path& path, std::string_view content);

}  // namespace kav::platform
