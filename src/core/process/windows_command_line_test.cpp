/*
 * Checks the quoting of single arguments and of whole command lines against fixed expected text,
 * with no process started, so it runs on any platform.
 */
#include "core/process/windows_command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace kav {
namespace {

TEST(WindowsCommandLine, QuotesOnlyWhatTheSplitterWouldBreak) {
  struct Case {
    const char* argument;
    const char* quoted;
  };
  const Case cases[] = {
      // A serialised URL has no blank or quote, so it passes unquoted.
      {"https://example.com/a?b=c&d=%20", "https://example.com/a?b=c&d=%20"},
      {"url.dll,FileProtocolHandler", "url.dll,FileProtocolHandler"},
      {"C:\\Users\\a\\", "C:\\Users\\a\\"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"C:\\Kav Connect\\", "\"C:\\Kav Connect\\\\\""},
      {"x\\\\ y", "\"x\\\\ y\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.argument), c.quoted) << c.argument;
}

TEST(WindowsCommandLine, JoinsWithSingleBlanks) {
  const std::vector<std::string> args = {"C:\\Windows\\System32\\rundll32.exe",
                                         "url.dll,FileProtocolHandler", "https://example.com/"};
  EXPECT_EQ(windows_command_line(args),
            "C:\\Windows\\System32\\rundll32.exe url.dll,FileProtocolHandler https://example.com/");
  // An empty first argument must still appear, as a pair of quotes, or the second would take its
  // place.
  const std::vector<std::string> with_empty = {"", "a b"};
  EXPECT_EQ(windows_command_line(with_empty), "\"\" \"a b\"");
}

}  // namespace
}  // namespace kav
