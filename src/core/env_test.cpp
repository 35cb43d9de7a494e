#include "core/env.h"

#include <gtest/gtest.h>

#include "support/env_testing.h"

namespace kav::env {
namespace {

constexpr const char* var = "KAV_ENV_TEST_VALUE";

TEST(Env, AnEmptyValueIsSetAndInvalidUtf8IsNotUnicode) {
  ScopedEnv env;
  env.unset(var);
  EXPECT_EQ(raw(var), std::nullopt);
  EXPECT_EQ(unicode(var), std::nullopt);

  env.set(var, "");
  EXPECT_EQ(raw(var), "");
  EXPECT_EQ(unicode(var), "");

  env.set(var, "caf\xC3");  // truncated U+00E9
  EXPECT_EQ(raw(var), "caf\xC3");
  EXPECT_EQ(unicode(var), std::nullopt);
  EXPECT_EQ(non_blank(var), std::nullopt);
}

TEST(Env, NonBlankTrimsUnicodeWhiteSpaceToDecideButAnswersUntrimmed) {
  ScopedEnv env;
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"\xE3\x80\x80\xC2\xA0\xC2\x85", std::nullopt},  // U+3000 U+00A0 U+0085
      {" x ", " x "},
      {"\xE3\x80\x80x", "\xE3\x80\x80x"},
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // U+200B is not White_Space
  };
  for (const auto& [value, expected] : cases) {
    env.set(var, value);
    EXPECT_EQ(non_blank(var), expected) << testing::PrintToString(value);
  }
}

TEST(Env, ScopedEnvPutsBackWhatItChanged) {
  ::setenv("KAV_ENV_TEST_KEPT", "before", 1);
  ::unsetenv("KAV_ENV_TEST_ABSENT");
  {
    ScopedEnv env;
    // Two saves of one name, "before" and then "during". Restoring must run backwards, or "during"
    // would be left behind.
    env.set("KAV_ENV_TEST_KEPT", "during").set("KAV_ENV_TEST_KEPT", "again");
    env.set("KAV_ENV_TEST_ABSENT", "x").unset("KAV_ENV_TEST_ABSENT");
    env.set("KAV_ENV_TEST_ABSENT", "y");
  }
  // Read only after the inner scope, since the guard's destructor does the restoring.
  EXPECT_EQ(raw("KAV_ENV_TEST_KEPT"), "before");
  EXPECT_EQ(raw("KAV_ENV_TEST_ABSENT"), std::nullopt);
  ::unsetenv("KAV_ENV_TEST_KEPT");
}

}  // namespace
}  // namespace kav::env
