/*
 * Prepares a target, either a checked link or a created folder, passes it to the caller's
 * ShellOpen and wraps an opening error in a message that says what could not be opened.
 */
#include "app/shell_open_commands.h"

#include <fmt/format.h>

#include <system_error>

#include "core/net/web_url.h"
#include "core/net/web_url_href.h"
#include "core/text/unicode.h"

namespace kav::app {

Status open_external_url(const platform::ShellOpen& opener, std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return fail("invalid link");
  if (parsed->scheme != "https") return fail("only https links can be opened");
  if (auto opened = opener.open_url(url::href(*parsed)); !opened) {
    return fail(fmt::format("cannot open the browser: {}", opened.error().long_form()));
  }
  return {};
}

Status open_log_folder(const platform::ShellOpen& opener, const std::filesystem::path& folder) {
  // With an error code, a file system error does not throw, so the opening is tried even then.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  if (auto opened = opener.open_folder(folder); !opened) {
    return fail(fmt::format("Could not open {}: {}", unicode::decode_utf8_lossy(folder.string()),
                            opened.error().long_form()));
  }
  return {};
}

}  // namespace kav::app
