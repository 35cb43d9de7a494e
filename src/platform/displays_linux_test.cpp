#include "platform/displays.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/env_testing.h"

extern char** environ;

namespace kav::platform {
namespace {

struct RectCase {
  std::int32_t x, y;
  std::int64_t width, height;
  std::uint32_t want_width, want_height;
  bool want_primary;
};

TEST(DisplaysTest, EnumeratedRecordRules) {
  const RectCase cases[] = {
      {0, 0, 1920, 1080, 1920, 1080, true},
      {1920, 0, 1280, 1024, 1280, 1024, false},
      {0, -1080, 1920, 1080, 1920, 1080, false},
      {-1280, 0, 1280, 1024, 1280, 1024, false},
      {0, 0, 0, 0, 1, 1, true},        // empty
      {10, 10, -5, -20, 1, 1, false},  // inverted
  };
  std::uint64_t index = 0;
  for (const RectCase& c : cases) {
    MonitorInfo m =
        enumerated_monitor(index, "OUT-" + std::to_string(index), c.x, c.y, c.width, c.height);
    SCOPED_TRACE(m.id);
    EXPECT_EQ(m.index, index);
    EXPECT_EQ(m.name, m.id);
    EXPECT_EQ(m.width, c.want_width);
    EXPECT_EQ(m.height, c.want_height);
    EXPECT_EQ(m.x, c.x);
    EXPECT_EQ(m.y, c.y);
    EXPECT_EQ(m.dpi_scale, 1.0F);
    EXPECT_EQ(m.is_primary, c.want_primary);
    ++index;
  }
}

TEST(DisplaysTest, NoDisplayIsAnError) {
  for (const char* value : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
    kav::env::ScopedEnv env;
    if (value) {
      env.set("DISPLAY", value);
    } else {
      env.unset("DISPLAY");
    }
    auto result = make_display_enumerator()->enumerate_displays();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().text().find("DISPLAY"), std::string::npos);
  }
}

TEST(DisplaysTest, UnreachableDisplayIsAnError) {
  kav::env::ScopedEnv env;
  env.set("DISPLAY", ":65000");
  auto result = make_display_enumerator()->enumerate_displays();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "cannot open X display :65000");
}

// Runs a program to its end; answers its exit status.
int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An Xvfb of our own on a free display number, stopped when the test ends however it
// ends (it also dies with the test process). -noreset keeps the monitors that xrandr
// defines after xrandr disconnects.
class OwnXvfb {
 public:
  OwnXvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string fd = std::to_string(fds[1]);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(fds[0]);
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, STDERR_FILENO);
      dup2(null_fd, STDOUT_FILENO);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-noreset", "-nolisten", "tcp", "-screen",
             "0", "1280x480x24", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (pid_ > 0 && poll(&p, 1, 30000) > 0) {
      char c = 0;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~OwnXvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  OwnXvfb(const OwnXvfb&) = delete;
  OwnXvfb& operator=(const OwnXvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

TEST(DisplaysTest, XrandrMonitorsOfOwnXvfb) {
  OwnXvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  kav::env::ScopedEnv env;
  env.set("DISPLAY", xvfb.display());

  auto before = make_display_enumerator()->enumerate_displays();
  ASSERT_TRUE(before.has_value()) << before.error().long_form();
  ASSERT_EQ(before->size(), 1U);
  EXPECT_EQ((*before)[0], enumerated_monitor(0, "screen", 0, 0, 1280, 480));

  ASSERT_EQ(run_program({"xrandr", "--setmonitor", "LEFT", "640/169x480/127+0+0", "screen"}), 0);
  ASSERT_EQ(run_program({"xrandr", "--setmonitor", "RIGHT", "640/169x480/127+640+0", "none"}), 0);

  auto after = make_display_enumerator()->enumerate_displays();
  ASSERT_TRUE(after.has_value()) << after.error().long_form();
  std::vector<MonitorInfo> expected{
      {0, "LEFT", "LEFT", 640, 480, 0, 0, 1.0F, true},
      {1, "RIGHT", "RIGHT", 640, 480, 640, 0, 1.0F, false},
  };
  EXPECT_EQ(*after, expected);
}

}  // namespace
}  // namespace kav::platform
