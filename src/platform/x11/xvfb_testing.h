#pragma once

// For tests of the X11 backends: an Xvfb of the test's own and a program runner.

#include <sys/types.h>
#include <string>
#include <vector>

namespace kav::platform {

// Runs a program to its end; answers its exit status.
int run_program(std::vector<std::string> args);

// An Xvfb of our own on a free display number, stopped when the test ends however it
// ends (it also dies with the test process). -noreset keeps the monitors that xrandr
// defines after xrandr disconnects. display() is empty when it did not start.
class OwnXvfb {
 public:
  explicit OwnXvfb(const std::string& screen = "1280x480x24");
  ~OwnXvfb();
  OwnXvfb(const OwnXvfb&) = delete;
  OwnXvfb& operator=(const OwnXvfb&) = delete;

  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace kav::platform
