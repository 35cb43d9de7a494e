#include "core/text/unicode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kav::unicode {

namespace detail {
bool is_valid_utf8_scalar(std::string_view bytes);
bool vector_path_available();
}  // namespace detail

namespace {

// Decodes each sequence by its lead byte and then rules on the code point, a route
// unlike the byte-range tables of the fast paths.
bool reference_valid(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::vector<bool (*)(std::string_view)> validators() {
  std::vector<bool (*)(std::string_view)> all{&detail::is_valid_utf8_scalar};
  if (detail::vector_path_available()) all.push_back(&is_valid_utf8);
  return all;
}

const std::string fffd = "\xEF\xBF\xBD";

std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Unicode, ValidSequencesAtTheBoundaries) {
  for (std::string_view s : {
           std::string_view(""),
           std::string_view("\x00", 1),
           std::string_view("\x7F"),
           std::string_view("\xC2\x80"),          // U+0080
           std::string_view("\xDF\xBF"),          // U+07FF
           std::string_view("\xE0\xA0\x80"),      // U+0800
           std::string_view("\xED\x9F\xBF"),      // U+D7FF
           std::string_view("\xEE\x80\x80"),      // U+E000
           std::string_view("\xEF\xBF\xBF"),      // U+FFFF
           std::string_view("\xF0\x90\x80\x80"),  // U+10000
           std::string_view("\xF4\x8F\xBF\xBF"),  // U+10FFFF
           std::string_view("a\xC3\xA9z\xF0\x9F\x98\x80"),
       }) {
    EXPECT_TRUE(is_valid_utf8(s)) << testing::PrintToString(s);
    EXPECT_EQ(decode_utf8_lossy(s), s);
  }
}

// Each invalid input with the count of U+FFFD that the substitution of maximal
// subparts gives (the Unicode standard's own examples among them).
struct Invalid {
  std::string_view bytes;
  std::string expected;
};

TEST(Unicode, InvalidSequencesGetOneReplacementPerMaximalSubpart) {
  const Invalid cases[] = {
      {"\x80", fffd},                        // lone continuation
      {"\xBF\x80", times(fffd, 2)},          // each continuation on its own
      {"\xC0\xAF", times(fffd, 2)},          // overlong '/': C0 never starts
      {"\xC1\xBF", times(fffd, 2)},          // overlong, C1 never starts
      {"\xE0\x80\xAF", times(fffd, 3)},      // overlong 3-byte: 80 not after E0
      {"\xF0\x80\x80\xAF", times(fffd, 4)},  // overlong 4-byte
      {"\xED\xA0\x80", times(fffd, 3)},      // surrogate U+D800
      {"\xED\xBF\xBF", times(fffd, 3)},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", times(fffd, 4)},  // U+110000
      {"\xF5\x80\x80\x80", times(fffd, 4)},  // F5 never starts
      {"\xFF", fffd},                        //
      {"\xC3", fffd},                        // truncated 2-byte
      {"\xE2\x82", fffd},                    // truncated 3-byte: one subpart
      {"\xF0\x9F\x98", fffd},                // truncated 4-byte: one subpart
      {"\xE2\x82"
       "a",
       fffd + "a"},  // cut by ASCII, which is kept
      {"\xF0\x9F"
       "\xC3\xA9",
       fffd + "\xC3\xA9"},  // cut by a new lead, which is kept
      // The standard's example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + times(fffd, 3) + "b" + fffd + "c" + times(fffd, 2) + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(is_valid_utf8(c.bytes)) << testing::PrintToString(c.bytes);
    const std::string out = decode_utf8_lossy(c.bytes);
    EXPECT_EQ(out, c.expected) << testing::PrintToString(c.bytes);
    EXPECT_TRUE(is_valid_utf8(out));
  }
}

TEST(Unicode, WhiteSpaceIsExactlyTheUnicodeProperty) {
  const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                            0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                            0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  int count = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_white_space(c)) ++count;
  }
  EXPECT_EQ(count, 25);
  for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << std::uint32_t{c};
  // Close neighbours that are not White_Space.
  for (char32_t c : {0x08u, 0x0Eu, 0x1Cu, 0x1Fu, 0x200Bu, 0x180Eu, 0xFEFFu, 0x2060u}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << std::uint32_t{c};
  }
}

TEST(Unicode, TrimsUnicodeWhiteSpaceOnly) {
  const std::string ideographic = "\xE3\x80\x80";  // U+3000
  const std::string nbsp = "\xC2\xA0";             // U+00A0
  const std::string nel = "\xC2\x85";              // U+0085
  const std::string zwsp = "\xE2\x80\x8B";         // U+200B, not White_Space

  const std::string text = ideographic + nbsp + " \t" + "a b" + nel + "\r\n" + ideographic;
  EXPECT_EQ(trim_white_space(text), "a b");
  EXPECT_EQ(trim_start_white_space(text), "a b" + nel + "\r\n" + ideographic);
  EXPECT_EQ(trim_end_white_space(text), ideographic + nbsp + " \ta b");

  EXPECT_EQ(trim_white_space(zwsp + " x " + zwsp), zwsp + " x " + zwsp);
  EXPECT_EQ(trim_white_space(nbsp + zwsp + nbsp), zwsp);
  EXPECT_EQ(trim_white_space(ideographic + nel + " "), "");
  EXPECT_EQ(trim_white_space(""), "");
}

TEST(Unicode, InvalidBytesAreNotWhiteSpaceAndStopTheTrim) {
  // "\xC2" alone is a truncated U+00A0 / U+0085: it must not be taken as white space.
  EXPECT_EQ(trim_white_space(" \xC2 "), "\xC2");
  EXPECT_EQ(trim_end_white_space("a\xE3\x80"), "a\xE3\x80");  // truncated U+3000
  EXPECT_EQ(trim_start_white_space("\x85 a"), "\x85 a");      // bare continuation byte
}

TEST(Unicode, CountsAndCutsWholeCodePoints) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  EXPECT_EQ(count_code_points(text), 5u);
  EXPECT_EQ(cut_code_points(text, 0), "");
  EXPECT_EQ(cut_code_points(text, 2), "a\xC3\xA9");
  EXPECT_EQ(cut_code_points(text, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(cut_code_points(text, 5), text);
  EXPECT_EQ(cut_code_points(text, 99), text);
  // Invalid subparts count as the U+FFFD they become.
  const std::string bad = "a\xE2\x82\xC0z";
  EXPECT_EQ(count_code_points(bad), count_code_points(decode_utf8_lossy(bad)));
  EXPECT_EQ(cut_code_points(bad, 2), "a\xE2\x82");
}

TEST(Unicode, AppendUtf8EncodesEveryLength) {
  std::string out;
  for (char32_t c : {0x24u, 0xA2u, 0x20ACu, 0x10348u, 0x10FFFFu}) append_utf8(out, c);
  EXPECT_EQ(out, "\x24\xC2\xA2\xE2\x82\xAC\xF0\x90\x8D\x88\xF4\x8F\xBF\xBF");

  std::string not_scalar;
  append_utf8(not_scalar, 0xD800);
  append_utf8(not_scalar, 0x110000);
  EXPECT_EQ(not_scalar, times(fffd, 2));
}

// Any byte pair, with continuation bytes after it, at every offset around the end of
// a 32-byte block and of the text.
TEST(Unicode, EveryBytePairIsJudgedAsTheReferenceDoes) {
  for (auto valid : validators()) {
    for (std::size_t offset : {0u, 13u, 29u, 30u, 31u, 32u, 60u, 61u, 62u}) {
      for (int b0 = 0x80; b0 < 0x100; ++b0) {
        for (int b1 = 0; b1 < 0x100; ++b1) {
          for (std::size_t conts = 0; conts < 3; ++conts) {
            std::string s(offset, 'a');
            s += static_cast<char>(b0);
            s += static_cast<char>(b1);
            s.append(conts, '\x80');
            if (offset % 2 == 0) s.append(offset / 2, 'b');
            ASSERT_EQ(valid(s), reference_valid(s)) << testing::PrintToString(s);
          }
        }
      }
    }
  }
}

// Random valid texts of every length up to a few blocks (and past the early exit
// every 1 KiB), damaged by one random byte, cut at a random place, or random bytes.
TEST(Unicode, FastPathsAgreeWithTheReferenceOnRandomInput) {
  std::mt19937 rng(20261221);
  auto random_text = [&](std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) {
      const std::uint32_t kind = rng() % 8;
      char32_t cp = 0;
      if (kind < 4)
        cp = rng() % 0x80;
      else if (kind == 4)
        cp = 0x80 + rng() % (0x800 - 0x80);
      else if (kind == 5)
        cp = 0x800 + rng() % (0x10000 - 0x800);
      else if (kind == 6)
        cp = 0x10000 + rng() % (0x110000 - 0x10000);
      else
        cp = 0xD7F0 + rng() % 0x30;  // around the surrogates: append_utf8 maps them to U+FFFD
      append_utf8(s, cp);
    }
    return s;
  };
  for (auto valid : validators()) {
    for (std::size_t len = 0; len < 2200; len += (len < 200 ? 1 : 37)) {
      for (int round = 0; round < 4; ++round) {
        std::string s = random_text(len);
        ASSERT_TRUE(valid(s)) << testing::PrintToString(s);
        if (s.empty()) continue;
        std::string damaged = s;
        damaged[rng() % s.size()] = static_cast<char>(rng() & 0xFF);
        ASSERT_EQ(valid(damaged), reference_valid(damaged)) << testing::PrintToString(damaged);
        const std::string cut = s.substr(0, rng() % s.size());
        ASSERT_EQ(valid(cut), reference_valid(cut)) << testing::PrintToString(cut);
        std::string noise(len, '\0');
        for (auto& c : noise) c = static_cast<char>(rng() & (round == 0 ? 0xFF : 0xC3));
        ASSERT_EQ(valid(noise), reference_valid(noise)) << testing::PrintToString(noise);
      }
    }
  }
}

}  // namespace
}  // namespace kav::unicode
