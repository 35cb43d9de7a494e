/*
 * Picks base folders for application data from environment variables, falling back to HOME and
 * then the working folder.
 */
#include "core/paths.h"

#include "core/env.h"

namespace kav::paths {

std::filesystem::path first_set_base(std::initializer_list<const char*> variables,
                                     std::initializer_list<std::string_view> home_suffix) {
  for (const char* name : variables) {
    if (auto value = env::raw(name)) return std::filesystem::path(*value);
  }
  if (auto home = env::raw("HOME")) {
    std::filesystem::path base(*home);
    // With HOME=/h and {".local", "state"} this gives /h/.local/state; an empty HOME gives the
    // relative .local/state.
    for (std::string_view part : home_suffix) base /= part;
    return base;
  }
  return std::filesystem::path(".");
}

std::filesystem::path local_data_dir() {
  return first_set_base({"LOCALAPPDATA", "XDG_STATE_HOME"}, {".local", "state"});
}

std::filesystem::path roaming_data_dir() {
  return first_set_base({"APPDATA", "XDG_CONFIG_HOME"}, {".config"});
}

}  // namespace kav::paths
