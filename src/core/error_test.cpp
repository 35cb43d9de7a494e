/*
 * Pins down the exact error texts, which callers show as they are: the joined cause chain, and the
 * OS errors with their Linux wording and numbers.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kav {
namespace {

TEST(Error, LongFormJoinsTheCauseChain) {
  const Error root("connection refused");
  const Error mid = root.wrap("could not reach the backend");
  const Error top = mid.wrap("registration failed");
  EXPECT_EQ(top.text(), "registration failed");
  EXPECT_EQ(top.long_form(),
            "registration failed: could not reach the backend: connection refused");
  ASSERT_NE(top.cause(), nullptr);
  EXPECT_EQ(top.cause()->long_form(), "could not reach the backend: connection refused");
  EXPECT_EQ(root.long_form(), "connection refused");
  EXPECT_EQ(root.cause(), nullptr);
  // Wrapping copies: the inner errors are unchanged and shared safely.
  EXPECT_EQ(mid.long_form(), "could not reach the backend: connection refused");
  // Equality compares long forms, so a separately built error with the same chain is equal, while
  // mid differs because it lacks the outer text.
  EXPECT_EQ(top, Error("registration failed", mid));
  EXPECT_FALSE(top == mid);
}

TEST(Error, OsErrorsNameTheirCode) {
  EXPECT_EQ(Error::os(ENOENT).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(Error::os("open agent-config.json", EACCES).text(),
            "open agent-config.json: Permission denied (os error 13)");
  // last_os reads errno, so nothing that could change it may come between these two lines.
  errno = EEXIST;
  EXPECT_EQ(Error::last_os().text(), "File exists (os error 17)");
}

}  // namespace
}  // namespace kav
