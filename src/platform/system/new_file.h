#pragma once

// A file made only when its name is free: exclusive creation, never through a link that
// stands at the name, so a name taken in the meantime is seen instead of overwritten.

#include <filesystem>
#include <span>

#include "core/error.h"

namespace kav::platform {

enum class NewFile { written, name_taken };

// Creates `path` and writes `bytes` into it. `name_taken` when a file, a folder or a link
// (a dangling one too) is there already. A failed write removes the part it wrote; the
// error is the OS error of the creation or of the write.
Result<NewFile> write_new_file(const std::filesystem::path& path,
                               std::span<const std::uint8_t> bytes);

}  // namespace kav::platform
