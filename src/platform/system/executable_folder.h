#pragma once

// The folder that holds the running program: an installed agent's resource folder.

#include <filesystem>

#include "core/error.h"

namespace kav::platform {

Result<std::filesystem::path> executable_folder();

}  // namespace kav::platform
