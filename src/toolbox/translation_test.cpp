#include "toolbox/translation.h"

#include <gtest/gtest.h>

#include "core/async/runtime.h"
#include "support/async_testing.h"
#include "toolbox/service_standin_testing.h"

namespace kav::toolbox {
namespace {

using namespace std::chrono_literals;

class TranslationTest : public ::testing::Test {
 protected:
  // Capturing by reference works because run_and_wait returns only when the coroutine is done, so
  // the arguments outlive it.
  Result<std::string> translate(std::string text, std::string from, std::string to,
                                TranslationSettings settings) {
    return kav::testing::run_and_wait(runtime_.get_executor(),
                                      [&] { return translate_text(text, from, to, settings); });
  }
  Runtime runtime_{2};
};

TEST_F(TranslationTest, ChecksItsArgumentsBeforeSendingAndSendsNoBlankText) {
  // Nothing listens here: a call that sent anything would fail to reach the service.
  TranslationSettings nowhere{.base_url = "https://127.0.0.1:1"};
  // With one more blank this is 501 characters. It is refused although it is all blank, so the
  // length check must come before the blank check.
  const std::string ascii500(500, ' ');
  // These are 500 characters in 1000 bytes. The text passes the limit only if characters are
  // counted, and then fails because the service can't be reached.
  std::string umlauts500;
  for (int i = 0; i < 500; ++i) umlauts500 += "\xc3\xbc";
  // The codes sit on both sides of the limit: nine characters are refused and eight accepted.
  // Blank texts must come back exactly as given, not trimmed.
  const struct {
    std::string text, from, to;
    const char* want;  // the answer, or the error
    bool ok;
  } cases[] = {
      {"", "pt_BR", "en", "invalid request", false},
      {"", "en", "", "invalid request", false},
      {"", "abcdefghi", "en", "invalid request", false},
      {ascii500 + " ", "en", "de", "invalid request", false},
      {" \t\n", "zh-CN", "abcdefgh", " \t\n", true},
      {"", "en", "de", "", true},
      {"\xe2\x80\x83", "en", "de", "\xe2\x80\x83", true},  // em space: Unicode white space
  };
  for (const auto& c : cases) {
    auto got = translate(c.text, c.from, c.to, nowhere);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.from << " " << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.from;
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
  auto sent = translate(umlauts500, "de", "en", nowhere);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().text().starts_with("cannot reach the translation service ("))
      << sent.error().text();
}

TEST_F(TranslationTest, EncodesTheQueryAndReadsEveryReplyForm) {
  kav::testing::ServiceStandin service;
  // The extra slash must be dropped, or the recorded path below would begin with two.
  TranslationSettings settings{.base_url = service.url() + "/"};
  auto plain = translate("Tom & Jerry ~|*x", "en", "de", settings);
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  EXPECT_EQ(*plain, "[en|de] Tom & Jerry ~|*x");
  // Compares the query as it was sent: "*" stays, while "~" and "|" are escaped.
  EXPECT_EQ(service.stats()["translations"][0], "/get?q=Tom+%26+Jerry+%7E%7C*x&langpair=en%7Cde");

  const struct {
    const char* q;
    bool ok;
    const char* want;
  } cases[] = {
      {"string", true, "fine"},  // HTTP 500, but the body says 200 as text
      {"array", true, "arr"},
      {"float", false, "translation service: x"},
      {"quota", false, "translation service: QUOTA EXCEEDED"},
      {"null", false, "translation service: nope"},
      {"twice", false, "translation failed (repeated key \"responseData\")"},
  };
  for (const auto& c : cases) {
    auto got = translate(c.q, "en", "de", settings);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.q << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.q;
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
  // A reply that is not JSON; only the prefix is compared because the rest is the parser's
  // wording.
  auto html = translate("html", "en", "de", settings);
  ASSERT_FALSE(html.has_value());
  EXPECT_TRUE(html.error().text().starts_with("translation failed (")) << html.error().text();

  // Shortened from the default 30 s so that the unanswered request ends quickly. A timeout is
  // reported as an unreachable service.
  settings.timeout = 300ms;
  auto silent = translate("silent", "en", "de", settings);
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().text(), "cannot reach the translation service (the request timed out)");
}

}  // namespace
}  // namespace kav::toolbox
