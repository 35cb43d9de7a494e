/*
 * Turns an argument vector into one Windows command line, quoting each argument separately and
 * joining the results with blanks.
 */
#include "core/process/windows_command_line.h"

namespace kav {

std::string quote_windows_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are held back until the next character shows whether they need doubling. For
    // a\"b the count is 1, so 1 * 2 + 1 = 3 are written before the quote.
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Undoubled, a final backslash would escape the closing quote.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string windows_command_line(std::span<const std::string> arguments) {
  std::string line;
  for (const auto& argument : arguments) {
    // An empty first argument has already become two quotes, so the line is empty only before the
    // first argument.
    if (!line.empty()) line.push_back(' ');
    line += quote_windows_argument(argument);
  }
  return line;
}

}  // namespace kav
