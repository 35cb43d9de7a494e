#include "core/text/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kav::base64 {

namespace detail {
std::string encode_with(std::span<const std::uint8_t> bytes, bool vector_path);
Result<std::vector<std::uint8_t>> decode_with(std::string_view text, bool vector_path);
Result<std::size_t> decode_into_with(std::string_view text, std::span<std::uint8_t> out,
                                     bool vector_path);
bool vector_path_available();
}  // namespace detail

namespace {

// One symbol at a time, the plain way the fast paths must agree with.
constexpr std::string_view reference_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string reference_encode(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t take = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 3; ++k) n = (n << 8) | (k < take ? bytes[i + k] : 0);
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= take ? reference_alphabet[(n >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

std::string reference_decode(std::string_view text, std::vector<std::uint8_t>& out) {
  if (text.size() % 4 != 0) return "invalid base64: length is not a multiple of 4";
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const std::size_t v = reference_alphabet.find(text[i]);
    if (v == std::string_view::npos) {
      return text[i] == '=' ? "invalid base64: misplaced padding"
                            : "invalid base64: character at offset " + std::to_string(i) +
                                  " is not in the alphabet";
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      for (int shift : {16, 8, 0}) out.push_back(static_cast<std::uint8_t>(acc >> shift));
      acc = 0;
    }
  }
  if (padding == 2) {
    if ((acc & 0x0F) != 0) return "invalid base64: unused bits are not zero";
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (padding == 1) {
    if ((acc & 0x03) != 0) return "invalid base64: unused bits are not zero";
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return "";
}

std::string as_string(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Base64, EncodesTheStandardVectorsAndDecodesThemBack) {
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(encode(plain), encoded);
    auto back = decode(encoded);
    ASSERT_TRUE(back.has_value()) << encoded << ": " << back.error().text();
    EXPECT_EQ(as_string(*back), plain);
  }
}

TEST(Base64, RoundTripsEveryByteAndUsesBothHighSymbols) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  for (std::size_t len : {0u, 1u, 2u, 3u, 254u, 255u, 256u}) {
    std::span<const std::uint8_t> part(all.data(), len);
    const std::string text = encode(part);
    auto back = decode(text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, std::vector<std::uint8_t>(part.begin(), part.end()));
  }
  EXPECT_EQ(encode(std::string_view("\xFB\xFF\xBF")), "+/+/");
}

TEST(Base64, RefusesEveryNonCanonicalForm) {
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"Zg", "invalid base64: length is not a multiple of 4"},      // missing padding
      {"Zm8", "invalid base64: length is not a multiple of 4"},     //
      {"Zg===", "invalid base64: length is not a multiple of 4"},   // extra padding
      {"Zg======", "invalid base64: misplaced padding"},            // extra padding group
      {"====", "invalid base64: misplaced padding"},                //
      {"Z===", "invalid base64: misplaced padding"},                //
      {"Zg==Zm8=", "invalid base64: misplaced padding"},            // padding inside
      {"Zh==", "invalid base64: unused bits are not zero"},         // 'h' leaves bits set
      {"Zm9=", "invalid base64: unused bits are not zero"},         //
      {"Zm9v\n", "invalid base64: length is not a multiple of 4"},  //
      {"Zm 9", "invalid base64: character at offset 2 is not in the alphabet"},  // white space
      {"Zm9v\r\nZm9v", "invalid base64: length is not a multiple of 4"},         //
      {"-_-_", "invalid base64: character at offset 0 is not in the alphabet"},  // URL-safe
      {"Zm9-", "invalid base64: character at offset 3 is not in the alphabet"},  //
      {std::string_view("Zm\0v", 4),
       "invalid base64: character at offset 2 is not in the alphabet"},
  };
  for (auto [text, error] : refused) {
    auto result = decode(text);
    ASSERT_FALSE(result.has_value()) << testing::PrintToString(text);
    EXPECT_EQ(result.error().text(), error) << testing::PrintToString(text);
  }
}

// Lengths cover every tail of the vector loops (24 bytes in, 32 symbols in) around
// several blocks; the texts are valid, damaged at one random place (any byte, padding
// included), or random bytes. Both paths run where the vector one exists.
TEST(Base64, FastPathsAgreeWithTheReferenceOnRandomInput) {
  std::mt19937 rng(20261221);
  std::vector<bool> paths{false};
  if (detail::vector_path_available()) paths.push_back(true);
  auto byte = [&] { return static_cast<std::uint8_t>(rng() & 0xFF); };
  for (bool vector_path : paths) {
    for (std::size_t len = 0; len < 300; ++len) {
      for (int round = 0; round < 6; ++round) {
        std::vector<std::uint8_t> bytes(len);
        for (auto& b : bytes) b = byte();
        const std::string valid = reference_encode(bytes);
        ASSERT_EQ(detail::encode_with(bytes, vector_path), valid) << vector_path << " " << len;

        std::vector<std::string> texts{valid};
        if (!valid.empty()) {
          std::string damaged = valid;
          damaged[rng() % damaged.size()] = static_cast<char>(round == 0 ? '=' : byte());
          texts.push_back(damaged);
          std::string noise(valid.size(), '\0');
          for (auto& c : noise) c = reference_alphabet[rng() % 64];
          noise[rng() % noise.size()] = static_cast<char>(byte());
          texts.push_back(noise);
        }
        for (const std::string& text : texts) {
          std::vector<std::uint8_t> expected;
          const std::string error = reference_decode(text, expected);
          auto got = detail::decode_with(text, vector_path);
          // Into a buffer with one guard byte behind the room it needs, and into one byte less.
          std::vector<std::uint8_t> room(expected.size() + 1, 0xEE);
          auto into =
              detail::decode_into_with(text, std::span(room).first(expected.size()), vector_path);
          if (error.empty()) {
            ASSERT_TRUE(got.has_value()) << testing::PrintToString(text) << got.error().text();
            ASSERT_EQ(*got, expected) << testing::PrintToString(text);
            ASSERT_EQ(into.value_or(0), expected.size());
            ASSERT_TRUE(std::equal(expected.begin(), expected.end(), room.begin()));
            ASSERT_EQ(room.back(), 0xEE);
            if (!expected.empty()) {
              ASSERT_FALSE(detail::decode_into_with(
                  text, std::span(room).first(expected.size() - 1), vector_path));
            }
          } else {
            ASSERT_FALSE(got.has_value()) << testing::PrintToString(text);
            ASSERT_EQ(got.error().text(), error) << testing::PrintToString(text);
            ASSERT_FALSE(into.has_value());
          }
        }
      }
    }
  }
}

// Every byte value in every position of a vector block, in a text that is otherwise valid.
TEST(Base64, EveryByteInEveryPositionOfABlockIsJudgedAsTheReferenceDoes) {
  std::vector<bool> paths{false};
  if (detail::vector_path_available()) paths.push_back(true);
  const std::string valid = reference_encode(std::vector<std::uint8_t>(72, 0xA5));  // 96 symbols
  for (bool vector_path : paths) {
    for (std::size_t pos = 0; pos < valid.size(); ++pos) {
      for (int c = 0; c < 256; ++c) {
        std::string text = valid;
        text[pos] = static_cast<char>(c);
        std::vector<std::uint8_t> expected;
        const std::string error = reference_decode(text, expected);
        auto got = detail::decode_with(text, vector_path);
        ASSERT_EQ(got.has_value(), error.empty()) << pos << " " << c;
        if (got) {
          ASSERT_EQ(*got, expected) << pos << " " << c;
        } else {
          ASSERT_EQ(got.error().text(), error) << pos << " " << c;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kav::base64
