#pragma once

// The command line of a Windows process, built from an argument vector so that the
// program's C runtime (CommandLineToArgvW rules) splits it back into exactly those
// arguments. Portable, so it is tested everywhere.

#include <span>
#include <string>
#include <string_view>

namespace kav {

// The argument as it is, unless it is empty or holds a blank, a tab, a line break or a
// double quote: then between double quotes, with every double quote escaped and the
// backslashes before a double quote (or before the closing quote) doubled.
std::string quote_windows_argument(std::string_view argument);

// The quoted arguments joined by single blanks.
std::string windows_command_line(std::span<const std::string> arguments);

}  // namespace kav
