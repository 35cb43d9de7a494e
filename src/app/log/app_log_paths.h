#pragma once

#include <filesystem>

namespace kav::app {

// The log folder (not created): the local application-data folder (LOCALAPPDATA,
// XDG_STATE_HOME, HOME/.local/state, "." — the first that is set, even to "")
// joined with "KavVoda" and "logs". Read anew from the environment on every call.
std::filesystem::path log_dir();

// log_dir() joined with "kav-connect.log".
std::filesystem::path log_file_path();

}  // namespace kav::app
