#include "core/text/case_mapping.h"

#include <gtest/gtest.h>

namespace kav::unicode {
namespace {

TEST(CaseMapping, LowerFullUsesTheFullUnicodeMapping) {
  struct Case {
    const char* text;
    const char* lower;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Kav Connect\\KAV-CONNECT.EXE",
       "c:\\program files\\kav connect\\kav-connect.exe"},
      {"\xC3\x84RGER \xC3\x96L", "\xC3\xA4rger \xC3\xB6l"},
      // Capital I with dot above: two code points in lower case, one byte longer.
      {"\xC4\xB0"
       "X",
       "i\xCC\x87x"},
      // Capital sigma: the final form at the end of a word, the medial one inside.
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x82"},
      // No locale rules: a plain I stays a dotted i.
      {"I", "i"},
      {"", ""},
      {"a\xFF", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower_full(c.text), c.lower) << c.text;
}

}  // namespace
}  // namespace kav::unicode
