#include "app/log/app_log_panic.h"

#include <cstdio>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/log/app_log.h"
#include "app/log/app_log_testing.h"
#include "app/log/log_filter.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/thread_name.h"

namespace kav::app {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

class PanicReport : public ::testing::Test {
 protected:
  fs::path log_file() const { return dir_.path() / "KavVoda" / "logs" / "kav-connect.log"; }

  // In the death-test child: logging set up under the temporary folder, console to a
  // file there.
  void set_up_logging(const char* filter = nullptr, std::FILE* console = nullptr) const {
    ::setenv("LOCALAPPDATA", dir_.path().c_str(), 1);
    if (filter) {
      ::setenv(kLogFilterVariable, filter, 1);
    } else {
      ::unsetenv(kLogFilterVariable);
    }
    if (console == nullptr) console = std::fopen((dir_.path() / "console.txt").c_str(), "w");
    LoggingOptions options;
    options.console = console;
    setup_logging(options);
  }

  void expect_logged(const std::string& thread, const std::string& message) const {
    const std::string file = read_file(log_file());
    const std::string head =
        "ERROR kav_voda_agent::app_log: PANIC in thread '" + thread + "': panicked at ";
    auto at = file.find(head);
    ASSERT_NE(at, std::string::npos) << file;
    // The description's line feed is escaped: one event, one line.
    const std::string tail = ":\\n" + message + " (log: " + log_file().string() + ")\n";
    EXPECT_NE(file.find(tail, at), std::string::npos) << file;
    EXPECT_TRUE(file.ends_with(tail)) << file;
  }

  TempDir dir_;
};

TEST_F(PanicReport, NamedThreadIsReportedInTheLogAndOnStandardError) {
  EXPECT_DEATH(
      {
        set_up_logging();
        std::thread([] {
          set_current_thread_name("kav-worker");
          panic("worker gave up");
        }).join();
      },
      "thread 'kav-worker' panicked at .*app_log_panic_test.cpp:[0-9]+:[0-9]+:\nworker gave up");
  expect_logged("kav-worker", "worker gave up");
}

TEST_F(PanicReport, UnnamedAndMainThreads) {
  EXPECT_DEATH(
      {
        set_up_logging();
        std::thread([] { panic("anonymous"); }).join();
      },
      "thread 'unnamed' panicked at .*:\nanonymous");
  expect_logged("unnamed", "anonymous");

  EXPECT_DEATH(
      {
        set_up_logging();
        panic("first thread");
      },
      "thread 'main' panicked at .*:\nfirst thread");
  expect_logged("main", "first thread");
}

TEST_F(PanicReport, UncaughtExceptionPanics) {
  EXPECT_DEATH(
      {
        set_up_logging();
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      },
      "thread 'unnamed' panicked at .*:\nuncaught exception: escaped");
  expect_logged("unnamed", "uncaught exception: escaped");
}

TEST_F(PanicReport, NoLogLineWhenAppLogErrorsAreFilteredButTheStandardReportStays) {
  EXPECT_DEATH(
      {
        set_up_logging("info,kav_voda_agent::app_log=off");
        log::get("kav_voda_agent")->info("before");
        panic("quiet");
      },
      "thread 'main' panicked at .*:\nquiet");
  const std::string file = read_file(log_file());
  EXPECT_NE(file.find("kav_voda_agent: before\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("PANIC"), std::string::npos) << file;
}

TEST_F(PanicReport, LogPathIsComputedAnewAtThePanic) {
  TempDir moved;
  EXPECT_DEATH(
      {
        set_up_logging();
        ::setenv("LOCALAPPDATA", moved.path().c_str(), 1);
        panic("moved");
      },
      "panicked at .*:\nmoved");
  const fs::path reported = moved.path() / "KavVoda" / "logs" / "kav-connect.log";
  EXPECT_NE(read_file(log_file()).find("moved (log: " + reported.string() + ")\n"),
            std::string::npos);
}

// A console whose write panics: the panic arrives while this thread holds the console
// sink's lock. The report must neither wait for that lock nor lose the file line.
ssize_t panicking_write(void*, const char* data, size_t size) {
  if (std::string_view(data, size).find("trigger") != std::string_view::npos) {
    panic("console broke");
  }
  return static_cast<ssize_t>(size);
}

TEST_F(PanicReport, PanicInsideASinkWriteDoesNotDeadlock) {
  EXPECT_DEATH(
      {
        cookie_io_functions_t io{};
        io.write = panicking_write;
        std::FILE* console = fopencookie(nullptr, "w", io);
        set_up_logging(nullptr, console);
        log::get("kav_voda_agent")->info("trigger");
      },
      "thread 'main' panicked at .*:\nconsole broke");
  expect_logged("main", "console broke");
}

}  // namespace
}  // namespace kav::app
