#pragma once

// For the logging tests: a temporary folder, whole-file reads, and a forked child for
// what may run only once per process (logging set-up, GLib's writer).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_dir_testing.h"

namespace kav::app::testing {

using kav::testing::read_file;
using kav::testing::TempDir;
using kav::testing::write_file;

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs `body` in a forked child and answers its exit status (the value given to
// _exit, or 128 + the signal that ended it). The child never returns into the test.
inline int run_in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) ::_exit(body());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

}  // namespace kav::app::testing
