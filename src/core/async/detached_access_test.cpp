/*
 * Checks when a DetachedAccess stops reaching its target: after a release through another copy,
 * once the Runtime's destruction has begun, and from the start if its context had already let go.
 * The tests count reached targets with visits(), so 1 means the access still holds its target and
 * 0 that it has let go.
 */
#include "core/async/detached_access.h"

#include <atomic>
#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "core/async/runtime.h"
#include "support/async_testing.h"

namespace kav {
namespace {

int visits(const DetachedAccess<int>& access) {
  int reached = 0;
  access.visit([&](int&) { ++reached; });
  return reached;
}

TEST(DetachedAccess, EveryCopyReachesTheTargetUntilOneReleases) {
  boost::asio::io_context io;
  auto target = std::make_shared<int>(1);
  DetachedAccess<int> access(io.get_executor(), target);
  const DetachedAccess<int> copy = access;
  EXPECT_EQ(visits(copy), 1);
  { ReleaseOnExit<int> releaser(access); }
  EXPECT_EQ(visits(copy), 0);
  // release() moves the pointer out of the state that the copies share, so of the two owners only
  // the local `target` is left.
  EXPECT_EQ(target.use_count(), 1) << "the access still holds its target";
}

// A waiting side that never releases (its frame goes only with the io_context) still lets go
// before the runtime's io_context begins to go.
TEST(DetachedAccess, TheRuntimeReleasesEveryAccessBeforeItsIoContextGoes) {
  auto runtime = std::make_unique<Runtime>(1);
  DetachedAccess<int> access(runtime->get_executor(), std::make_shared<int>(1));
  ASSERT_EQ(visits(access), 1);
  // The start value -1 tells a hook that never ran from one that ran and reached nothing, which
  // stores 0.
  std::atomic<int> reached_in_shutdown{-1};
  testing::on_context_shutdown(runtime->context(), [&] { reached_in_shutdown = visits(access); });
  runtime.reset();
  EXPECT_EQ(reached_in_shutdown, 0);
  EXPECT_EQ(visits(access), 0);
}

TEST(DetachedAccess, OneMadeAfterTheContextLetGoReachesNothing) {
  boost::asio::io_context io;
  boost::asio::use_service<DetachedAccesses>(io).release_all();
  DetachedAccess<int> access(io.get_executor(), std::make_shared<int>(1));
  EXPECT_EQ(visits(access), 0);
}

}  // namespace
}  // namespace kav
