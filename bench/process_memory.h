#pragma once

// This process's own memory figures, for the benchmarks that bound what a peer can make
// the agent hold.

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace kav::bench {

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1 when it is missing.
inline long status_kib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// Lets the peak (VmHWM) start again from what is resident now.
inline void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace kav::bench
