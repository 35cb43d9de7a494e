/*
 * Exercises Runtime through handlers posted to its executor, which report back through a promise
 * while the test thread blocks on the future. The panic case needs a death test, because the
 * process has to end there.
 */
#include "core/async/runtime.h"

#include <future>
#include <regex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "core/thread_name.h"

namespace kav {
namespace {

namespace asio = boost::asio;

TEST(RuntimeTest, RunsHandlersOnItsNamedThreads) {
  Runtime rt(3);
  EXPECT_EQ(rt.thread_count(), 3u);
  std::promise<std::string> name;
  asio::post(rt.get_executor(), [&] { name.set_value(current_thread_name()); });
  // Three threads carry the indexes 0 to 2, and any of them may pick up the handler.
  EXPECT_TRUE(std::regex_match(name.get_future().get(), std::regex("kav-rt-[0-2]")));
}

TEST(RuntimeTest, DefaultsToOneThreadPerLogicalProcessor) {
  EXPECT_GE(Runtime::default_thread_count(), 1u);
  Runtime rt(0);
  EXPECT_EQ(rt.thread_count(), Runtime::default_thread_count());
}

TEST(RuntimeTest, ProcessWideRuntimeIsMadeOnFirstUse) {
  Runtime& first = runtime();
  EXPECT_EQ(&first, &runtime());
  EXPECT_EQ(first.thread_count(), Runtime::default_thread_count());
  std::promise<void> ran;
  asio::post(first.get_executor(), [&] { ran.set_value(); });
  ran.get_future().wait();
}

TEST(RuntimeDeathTest, ExceptionEscapingAHandlerIsAPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The wait is on a promise that nobody sets, so the statement cannot finish by itself and only
  // the panic ends the child process.
  EXPECT_DEATH(
      {
        Runtime rt(1);
        asio::post(rt.get_executor(), [] { throw std::runtime_error("handler failed"); });
        std::promise<void>().get_future().wait();
      },
      "thread 'kav-rt-0' panicked at .*runtime.cpp:[0-9]+:[0-9]+:\nhandler failed");
}

}  // namespace
}  // namespace kav
