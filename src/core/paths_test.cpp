/*
 * Checks which environment variable decides each data folder, first with shared values in a table,
 * then with a different value for each variable.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

#include "support/env_testing.h"

namespace kav::paths {
namespace {

using std::filesystem::path;

// Each variable of a lookup, set to a value or unset; nullopt means unset.
struct Case {
  // Goes to both LOCALAPPDATA and APPDATA, as second goes to both XDG variables, so one row tests
  // both lookups.
  std::optional<std::string> first;
  std::optional<std::string> second;
  std::optional<std::string> home;
  path local;
  path roaming;
};

TEST(Paths, TheFirstSetVariableWinsEvenWhenEmpty) {
  // An empty HOME still counts as set: joined with the suffix it gives the relative
  // ".local/state", whereas an unset HOME gives ".".
  const Case cases[] = {
      {"/l", "/x", "/h", "/l", "/l"},
      {"", "/x", "/h", "", ""},  // set to "": a relative base, not a fall-through
      {std::nullopt, "/x", "/h", "/x", "/x"},
      {std::nullopt, "", "/h", "", ""},
      {std::nullopt, std::nullopt, "/h", "/h/.local/state", "/h/.config"},
      {std::nullopt, std::nullopt, "", ".local/state", ".config"},
      {std::nullopt, std::nullopt, std::nullopt, ".", "."},
  };
  for (const Case& c : cases) {
    // A fresh scope for each row; put() then sets or unsets all five variables, so no value from
    // outside decides a result.
    env::ScopedEnv env;
    auto put = [&](const char* name, const std::optional<std::string>& value) {
      if (value) {
        env.set(name, *value);
      } else {
        env.unset(name);
      }
    };
    put("LOCALAPPDATA", c.first);
    put("APPDATA", c.first);
    put("XDG_STATE_HOME", c.second);
    put("XDG_CONFIG_HOME", c.second);
    put("HOME", c.home);
    SCOPED_TRACE(testing::Message()
                 << c.first.value_or("(unset)") << " " << c.second.value_or("(unset)") << " "
                 << c.home.value_or("(unset)"));
    EXPECT_EQ(local_data_dir(), c.local);
    EXPECT_EQ(roaming_data_dir(), c.roaming);
  }
}

TEST(Paths, LocalAndRoamingReadTheirOwnVariables) {
  env::ScopedEnv env;
  // With only APPDATA missing, the roaming lookup must fall through to "/config" while the local
  // one stays at "/local". The second half mirrors this.
  env.set("LOCALAPPDATA", "/local").unset("APPDATA");
  env.set("XDG_STATE_HOME", "/state").set("XDG_CONFIG_HOME", "/config").set("HOME", "/h");
  EXPECT_EQ(local_data_dir(), path("/local"));
  EXPECT_EQ(roaming_data_dir(), path("/config"));

  env.unset("LOCALAPPDATA").set("APPDATA", "/roaming");
  EXPECT_EQ(local_data_dir(), path("/state"));
  EXPECT_EQ(roaming_data_dir(), path("/roaming"));
}

}  // namespace
}  // namespace kav::paths
