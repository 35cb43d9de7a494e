#pragma once

// Files the page produced, stored in the user's Downloads folder under a name checked
// strictly and never over an existing file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kav::toolbox {

// Whether `name` may become a file name in Downloads: at most 120 characters of letters,
// digits, blank, ".", "_", "-", "(" and ")", not starting with ".", with one of the allowed
// extensions (compared lower-cased), and no Windows device name (CON, NUL, COM1, ...)
// before its first ".": such a name would open the device instead of a file.
bool is_allowed_download_name(std::string_view name);

// The candidate for attempt `n` (0: the name itself, then "stem (n).ext", split at the
// last ".").
std::string numbered_name(std::string_view name, unsigned n);

// The shared body of save_to_downloads and wa_save_file: checks the name and the base64
// data ("invalid file"), creates `folder` (none: "no Downloads folder: unknown path"),
// writes a new file at the first free name and answers its full path.
Result<std::filesystem::path> save_file_to_downloads(
    std::string_view name, std::string_view base64,
    const std::optional<std::filesystem::path>& folder);

// wa_save_file's extra rule, byte for byte on the unchanged name: ".xlsx" or ".csv".
bool is_wa_spreadsheet_name(std::string_view name);

}  // namespace kav::toolbox
