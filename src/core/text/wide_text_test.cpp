#include "core/text/wide_text.h"

#include <gtest/gtest.h>

namespace kav {
namespace {

TEST(WideText, ToWideNulEncodesUtf16WithOneTrailingZero) {
  struct Case {
    std::string text;
    std::u16string units;
  };
  const Case cases[] = {
      {"", {u'\0'}},
      {"C:\\Kav", {u'C', u':', u'\\', u'K', u'a', u'v', u'\0'}},
      {"\xC3\xA9\xE2\x82\xAC", {0x00E9, 0x20AC, u'\0'}},
      // Above U+FFFF: a surrogate pair.
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00, u'\0'}},
      // Invalid UTF-8 cannot reach a Windows call as anything but U+FFFD.
      {"a\xFF"
       "b",
       {u'a', 0xFFFD, u'b', u'\0'}},
  };
  for (const auto& c : cases) EXPECT_EQ(to_wide_nul(c.text), c.units) << c.text;
}

TEST(WideText, FromWideLossyReplacesUnpairedSurrogates) {
  struct Case {
    std::u16string units;
    std::string text;
  };
  const Case cases[] = {
      {u"C:\\Kav Connect\\kav.exe", "C:\\Kav Connect\\kav.exe"},
      {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {{u'a', 0xD83D, u'b'},
       "a\xEF\xBF\xBD"
       "b"},
      {{u'a', 0xDE00}, "a\xEF\xBF\xBD"},
      {{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {{u'x', u'\0', u'y'}, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(from_wide_lossy(c.units), c.text) << c.text;
  const std::string round = "Pfad \xC3\xA4\xF0\x9F\x98\x80 ok";
  auto wide = to_wide_nul(round);
  EXPECT_EQ(from_wide_lossy(wide), round);
}

}  // namespace
}  // namespace kav
