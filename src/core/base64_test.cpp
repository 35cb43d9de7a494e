#include "core/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace kav::base64 {
namespace {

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
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(back.has_value()) << encoded << ": " << back.error().text();
    EXPECT_EQ(as_string(*back), plain);
  }
}

TEST(Base64, RoundTripsEveryByteAndUsesBothHighSymbols) {
  std::vector<std::uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // The lengths leave remainders 0, 1 and 2 when divided by three, both for tiny inputs and near
  // the full 256 bytes.
  for (std::size_t len : {0u, 1u, 2u, 3u, 254u, 255u, 256u}) {
    std::span<const std::uint8_t> part(all.data(), len);
    const std::string text = encode(part);
    auto back = decode(text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, std::vector<std::uint8_t>(part.begin(), part.end()));
  }
  // The bits regroup as 62, 63, 62, 63, the two symbols that differ in the URL-safe alphabet.
  EXPECT_EQ(encode(std::string_view("\xFB\xFF\xBF")), "+/+/");
}

TEST(Base64, RefusesEveryNonCanonicalForm) {
  // The row with an embedded NUL states its length, since the view would otherwise end after "Zm"
  // and fail on length instead.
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

}  // namespace
}  // namespace kav::base64
