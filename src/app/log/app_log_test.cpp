/*
 * Checks logging end to end: the folder rules, set-up, both sinks, the filter variable, and what
 * arrives from GLib and GStreamer. A fixture case forks a child that fixes the environment, calls
 * setup_logging and logs; the parent then judges the child's exit status and the files left in a
 * temporary folder. Expectations stand in the parent, since a failure recorded in the child would
 * be lost when it exits. The two plain tests need no set-up and call their functions directly.
 */
#include "app/log/app_log.h"

#include <cstdio>
#include <regex>

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "app/log/app_log_gst.h"
#include "app/log/app_log_paths.h"
#include "app/log/app_log_testing.h"
#include "app/log/log_format.h"
#include "core/log.h"
#include "support/env_testing.h"

namespace kav::app {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::read_lines;
using testing::run_in_child;
using testing::TempDir;

TEST(AppLogPaths, FirstSetBaseThenKavVodaLogs) {
  struct Case {
    std::optional<std::string> local, state, home;
    fs::path dir;
  };
  // An empty value counts as set and wins over the later variables. Joining onto an empty path
  // adds no separator, so the second row is the relative KavVoda/logs, while the last row, with
  // nothing set, starts from "." and gives ./KavVoda/logs.
  const std::vector<Case> cases = {
      {"/l", "/s", "/h", "/l/KavVoda/logs"},
      {"", "/s", "/h", "KavVoda/logs"},
      {std::nullopt, "/s", "/h", "/s/KavVoda/logs"},
      {std::nullopt, "", "/h", "KavVoda/logs"},
      {std::nullopt, std::nullopt, "/h", "/h/.local/state/KavVoda/logs"},
      {std::nullopt, std::nullopt, std::nullopt, "./KavVoda/logs"},
  };
  for (const auto& c : cases) {
    env::ScopedEnv env;
    auto put = [&](const char* name, const std::optional<std::string>& value) {
      value ? env.set(name, *value) : env.unset(name);
    };
    put("LOCALAPPDATA", c.local);
    put("XDG_STATE_HOME", c.state);
    put("HOME", c.home);
    EXPECT_EQ(log_dir(), c.dir);
    EXPECT_EQ(log_file_path(), c.dir / "kav-connect.log");
  }
}

// Logging set-up runs once per process, so each case sets it up in a child.
class AppLogSetup : public ::testing::Test {
 protected:
  fs::path logs() const { return dir_.path() / "KavVoda" / "logs"; }
  fs::path log_file() const { return logs() / "kav-connect.log"; }
  fs::path console_file() const { return dir_.path() / "console.txt"; }

  // Sets up logging in a child with `vars` set (a null value unsets), runs `body` there
  // and answers its status. The console is plain unless a case unsets NO_COLOR.
  int run(
      std::vector<std::pair<const char*, const char*>> vars,
      const std::function<void()>& body = [] {}) {
    // Order matters in the child: the defaults come first so that `vars` can replace them, and the
    // environment is complete before setup_logging runs. The status is 0 when the body returns and
    // 2 when the console file can't be opened.
    return run_in_child([&] {
      ::setenv("LOCALAPPDATA", dir_.path().c_str(), 1);
      ::setenv("NO_COLOR", "1", 1);
      ::unsetenv(kLogFilterVariable);
      for (const auto& [name, value] : vars) {
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
      }
      // Mode "w" empties the file, so after several runs in one test it holds the last run's lines
      // alone.
      std::FILE* console = std::fopen(console_file().c_str(), "w");
      if (console == nullptr) return 2;
      LoggingOptions options;
      options.console = console;
      setup_logging(options);
      body();
      std::fflush(console);
      return 0;
    });
  }

  // Shared by the runs of one test: a second run moves the first run's log aside, so log_file()
  // then holds just the new lines.
  TempDir dir_;
};

// regex_match needs the whole line to fit. The second blank before INFO pads the level to five
// letters, the width of ERROR and DEBUG; the six digits are microseconds.
const std::regex kStartupLine(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO kav_voda_agent::app_log: Kav Connect )"
    R"(\d+\.\d+\.\d+ starting \(linux x86_64\))");

TEST_F(AppLogSetup, RotatesTheLastRunAndStartsWithTheStartUpLine) {
  fs::create_directories(logs());
  { std::ofstream(logs() / "kav-connect.old.log") << "oldest\n"; }
  { std::ofstream(log_file()) << "last run\n"; }
  ASSERT_EQ(run({}), 0);
  EXPECT_EQ(read_file(logs() / "kav-connect.old.log"), "last run\n");
  auto lines = read_lines(log_file());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], kStartupLine)) << lines[0];
  EXPECT_EQ(read_lines(console_file()), std::vector<std::string>{lines[0]});
}

TEST_F(AppLogSetup, OneHugeMessageNeitherEmptiesTheFileNorFillsIt) {
  // A peer's 16 MB text, logged as received, would cross the 5 MiB cap and empty the
  // file of the start-up line, and the next one would do it again.
  ASSERT_EQ(run({},
                [] {
                  // 16 << 20 is 16,777,216 bytes, over three times the cap of 5,242,880, so a
                  // single uncut message would be enough to empty the file.
                  const std::string huge(16 << 20, 'x');
                  for (int i = 0; i < 3; ++i)
                    log::get("kav_voda_agent")->warn("candidate {}", huge);
                }),
            0);
  const auto lines = read_lines(log_file());
  // The start-up line and three warnings: had any write crossed the cap, the lines before it would
  // be gone.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(std::regex_match(lines[0], kStartupLine)) << lines[0];
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // The 100 spare bytes take in what surrounds the message: time, level, target and the note
    // about the cut.
    EXPECT_LT(lines[i].size(), max_logged_message_bytes + 100);
    EXPECT_TRUE(lines[i].ends_with(" more bytes cut]"));
  }
}

TEST_F(AppLogSetup, CreatesTheFolderAndWithoutAFileKeepsTheConsole) {
  ASSERT_EQ(run({}), 0);
  EXPECT_EQ(read_lines(log_file()).size(), 1u);

  // A folder where the file should be: no file sink, silently.
  TempDir other;
  fs::create_directories(other.path() / "KavVoda" / "logs" / "kav-connect.log");
  // `vars` points the log at the other folder, but console_file() stays under dir_. Its two lines
  // are the start-up line and the warning.
  ASSERT_EQ(run({{"LOCALAPPDATA", other.path().c_str()}},
                [] { log::get("kav_voda_agent")->warn("still here"); }),
            0);
  auto console = read_lines(console_file());
  ASSERT_EQ(console.size(), 2u);
  EXPECT_TRUE(console[1].ends_with("  WARN kav_voda_agent: still here")) << console[1];
}

TEST_F(AppLogSetup, FilterVariableReplacesTheDefaultForBothSinksOnlyWhenValid) {
  auto body = [] {
    log::get("kav_voda_agent::viewer")->debug("verbose");
    log::get("kav_voda_agent")->info("milestone");
  };
  // The general warn drops the start-up line and the milestone, both info; the longer viewer
  // target lets its debug line through.
  ASSERT_EQ(run({{kLogFilterVariable, "warn,kav_voda_agent::viewer=debug"}}, body), 0);
  for (const fs::path& sink : {log_file(), console_file()}) {
    auto lines = read_lines(sink);
    ASSERT_EQ(lines.size(), 1u) << sink;  // the start-up line is filtered out too
    EXPECT_TRUE(lines[0].ends_with("DEBUG kav_voda_agent::viewer: verbose")) << lines[0];
  }
  // "chatty" is no level, so the whole text is refused and the default applies: info passes the
  // start-up line and the milestone and drops the debug line. Were just the bad item skipped, warn
  // would remain and both sinks would be empty.
  ASSERT_EQ(run({{kLogFilterVariable, "warn,kav_voda_agent::viewer=chatty"}}, body), 0);
  for (const fs::path& sink : {log_file(), console_file()}) {
    auto lines = read_lines(sink);
    ASSERT_EQ(lines.size(), 2u) << sink;
    EXPECT_TRUE(std::regex_match(lines[0], kStartupLine)) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" INFO kav_voda_agent: milestone")) << lines[1];
  }
}

TEST_F(AppLogSetup, ConsoleIsColouredUnlessNoColorIsSetNonEmptyAndTheFileNeverIs) {
  struct Case {
    const char* no_color;
    bool coloured;
  };
  // A null value makes run() unset NO_COLOR, and an empty one counts the same as unset: just the
  // last row turns colour off.
  for (const auto& c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}}) {
    ASSERT_EQ(run({{"NO_COLOR", c.no_color}}, [] { log::get("kav_voda_agent")->error("bad"); }), 0);
    const std::string console = read_file(console_file());
    EXPECT_EQ(console.find("\x1b[") != std::string::npos, c.coloured) << console;
    EXPECT_NE(console.find("kav_voda_agent: bad\n"), std::string::npos);
    const std::string file = read_file(log_file());
    EXPECT_EQ(file.find('\x1b'), std::string::npos) << file;
    EXPECT_NE(file.find("ERROR kav_voda_agent: bad\n"), std::string::npos);
  }
}

TEST_F(AppLogSetup, ConsoleWithoutReaderDoesNotEndTheProcess) {
  int status = run_in_child([&] {
    ::setenv("LOCALAPPDATA", dir_.path().c_str(), 1);
    int fds[2];
    if (::pipe(fds) != 0) return 2;
    ::close(fds[0]);
    LoggingOptions options;
    options.console = ::fdopen(fds[1], "w");
    setup_logging(options);
    log::get("kav_voda_agent")->info("nobody reads the console");
    return 0;
  });
  // The read end was closed before the first write, so writing raises SIGPIPE. Had that signal,
  // number 13, ended the child, the status would be 128 + 13 = 141.
  EXPECT_EQ(status, 0);
  EXPECT_NE(read_file(log_file()).find("nobody reads the console"), std::string::npos);
}

TEST_F(AppLogSetup, SecondSetUpPanics) {
  // run() has already set logging up before the body starts, so this call is the second; its panic
  // ends the child before it can return 0.
  EXPECT_NE(run({}, [] { setup_logging(); }), 0);
}

TEST_F(AppLogSetup, GLibRecordsReachTheSinksWithTheirDomainAsTarget) {
  ASSERT_EQ(run({},
                [] {
                  // Under the default filter KavTest gets the general info, which passes the
                  // warning and drops debug. glib::none and glib::Gtk are held to warn, so their
                  // messages are dropped too. Each record that must not appear contains "chatter",
                  // so one search covers them.
                  g_log("KavTest", G_LOG_LEVEL_WARNING, "careful %d", 7);
                  g_log("KavTest", G_LOG_LEVEL_DEBUG, "chatter");
                  g_log(nullptr, G_LOG_LEVEL_MESSAGE, "web view chatter");
                  g_log(nullptr, G_LOG_LEVEL_WARNING, "no domain");
                  g_log("Gtk", G_LOG_LEVEL_MESSAGE, "window chatter");
                  g_log("Gtk", G_LOG_LEVEL_CRITICAL, "window trouble");
                }),
            0);
  const std::string file = read_file(log_file());
  EXPECT_NE(file.find(" WARN glib::KavTest: careful 7\n"), std::string::npos) << file;
  EXPECT_NE(file.find(" WARN glib::none: no domain\n"), std::string::npos) << file;
  EXPECT_NE(file.find("ERROR glib::Gtk: window trouble\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("chatter"), std::string::npos) << file;
}

TEST(AppLogGst, ThresholdFollowsTheMostVerboseLevelAndStopsBeforeDebug) {
  EXPECT_EQ(gst_threshold_for(LogLevel::off), GST_LEVEL_NONE);
  EXPECT_EQ(gst_threshold_for(LogLevel::err), GST_LEVEL_ERROR);
  EXPECT_EQ(gst_threshold_for(LogLevel::warn), GST_LEVEL_WARNING);
  // GStreamer's INFO records arrive as debug, so a filter at info needs nothing beyond WARNING,
  // and debug is the first level to ask for INFO. Trace asks for no more, since gst_level gives no
  // level to what lies past INFO.
  EXPECT_EQ(gst_threshold_for(LogLevel::info), GST_LEVEL_WARNING);
  EXPECT_EQ(gst_threshold_for(LogLevel::debug), GST_LEVEL_INFO);
  EXPECT_EQ(gst_threshold_for(LogLevel::trace), GST_LEVEL_INFO);
  for (GstDebugLevel level : {GST_LEVEL_DEBUG, GST_LEVEL_LOG, GST_LEVEL_TRACE, GST_LEVEL_MEMDUMP}) {
    EXPECT_FALSE(gst_level(level)) << level;
  }
  EXPECT_EQ(gst_level(GST_LEVEL_WARNING), LogLevel::warn);
}

TEST_F(AppLogSetup, GStreamerRecordsReachTheSinksUnderTheirCategory) {
  struct Case {
    const char* filter;
    GstDebugLevel threshold;
    bool info_written;
  };
  const fs::path stderr_file = dir_.path() / "stderr.txt";
  // An empty filter text holds no directive, so the default applies: gst::kavtest gets info, the
  // threshold is WARNING, and records that arrive as debug are dropped. With trace for the
  // category the threshold becomes INFO and they are written.
  for (const auto& c : {Case{"", GST_LEVEL_WARNING, false},
                        Case{"info,gst::kavtest=trace", GST_LEVEL_INFO, true}}) {
    // GST_DEBUG asks GStreamer for everything of the category: its own stderr output
    // stays off, and nothing from its debug level on (TURN credentials) gets through.
    int status = run({{kLogFilterVariable, c.filter}, {"GST_DEBUG", "kavtest:9"}}, [&] {
      // stderr is redirected before gst_init so that output from GStreamer's own start is caught
      // too.
      std::FILE* err = std::fopen(stderr_file.c_str(), "w");
      if (err == nullptr) ::_exit(2);
      ::dup2(::fileno(err), STDERR_FILENO);
      gst_init(nullptr, nullptr);
      GstDebugCategory* category = _gst_debug_category_new("kavtest", 0, "test");
      GST_CAT_WARNING(category, "gst warning %d", 1);
      GST_CAT_WARNING(category, "SCTP event SCTP_COMM_LOST received");
      GST_CAT_ERROR(category, "failed to resolve: Error resolving \u201c%s\u201d: unknown",
                    "1f0c-77.local");
      GST_CAT_ERROR(category, "failed to resolve: Error resolving \u201c%s\u201d: unknown",
                    "stun.example.com");
      GST_CAT_INFO(category, "gst info");
      GST_CAT_DEBUG(category, "gst debug");
      GST_CAT_LOG(category, "gst log");
      ::_exit(10 + static_cast<int>(gst_debug_get_default_threshold()));
    });
    // The child reports its threshold through the exit status: WARNING is 2 and INFO is 4, so 12
    // and 14 are expected. Adding 10 keeps them apart from the 2 of a failed fopen.
    EXPECT_EQ(status, 10 + static_cast<int>(c.threshold)) << c.filter;
    const std::string file = read_file(log_file());
    EXPECT_NE(file.find(" WARN gst::kavtest: gst warning 1\n"), std::string::npos) << file;
    // An ordinary end and a browser's hidden address are no trouble; another name is.
    EXPECT_EQ(
        file.find("DEBUG gst::kavtest: SCTP event SCTP_COMM_LOST received\n") != std::string::npos,
        c.info_written)
        << file;
    EXPECT_EQ(file.find("WARN gst::kavtest: SCTP"), std::string::npos) << file;
    EXPECT_EQ(file.find("ERROR gst::kavtest: failed to resolve: Error resolving \u201c1f0c"),
              std::string::npos)
        << file;
    EXPECT_NE(file.find("ERROR gst::kavtest: failed to resolve: Error resolving "
                        "\u201cstun.example.com"),
              std::string::npos)
        << file;
    EXPECT_EQ(file.find("DEBUG gst::kavtest: gst info\n") != std::string::npos, c.info_written)
        << file;
    EXPECT_EQ(file.find("gst debug"), std::string::npos) << file;
    EXPECT_EQ(file.find("gst log"), std::string::npos) << file;
    EXPECT_EQ(read_file(stderr_file).find("gst "), std::string::npos) << read_file(stderr_file);
  }
}

}  // namespace
}  // namespace kav::app
