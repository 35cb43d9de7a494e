#pragma once

#include <filesystem>
#include <initializer_list>
#include <string_view>

namespace kav::paths {

// The first base that is present: the value of the first variable in `variables`
// that is set (an empty value counts as set and gives a relative path), else
// $HOME joined with `home_suffix` when HOME is set, else "." (the working folder).
std::filesystem::path first_set_base(std::initializer_list<const char*> variables,
                                     std::initializer_list<std::string_view> home_suffix);

// The local application-data folder: LOCALAPPDATA, XDG_STATE_HOME, HOME/.local/state, ".".
std::filesystem::path local_data_dir();

// The roaming application-data folder: APPDATA, XDG_CONFIG_HOME, HOME/.config, ".".
std::filesystem::path roaming_data_dir();

}  // namespace kav::paths
