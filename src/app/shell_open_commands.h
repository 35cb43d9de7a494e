#pragma once

// The bodies of the shell commands that hand something to another program: a web link
// to the browser (open_external) and the log folder to the file browser (open_log_folder).
// Both return once the program has been started; nothing is logged.

#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "platform/system/shell_open.h"

namespace kav::app {

// Only an absolute https URL is opened, and the program gets the parser's serialisation
// (host lower-cased, "/" for a missing path), never the text as the page passed it.
Status open_external_url(const platform::ShellOpen& opener, std::string_view text);

// Creates the folder with its missing parents (a failure is ignored) and opens it.
Status open_log_folder(const platform::ShellOpen& opener, const std::filesystem::path& folder);

}  // namespace kav::app
