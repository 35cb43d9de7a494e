#pragma once

// For the firewall tests: a sink that records log lines with their targets, and a scripted
// netsh (a small shell program that records its arguments, prints a recorded listing and
// ends with a chosen exit code).

#include <spdlog/sinks/base_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/temp_dir_testing.h"

namespace kav::app::testing {

using kav::testing::read_file;
using kav::testing::TempDir;
using kav::testing::write_file;

struct LogLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
  return out << line.target << " " << spdlog::level::to_string_view(line.level).data() << " "
             << line.text;
}

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                      std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// Installs a capture sink for the life of the guard.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CaptureSink>()) {
    log::install_sinks({sink_}, [](std::string_view) { return spdlog::level::trace; });
  }
  ~LogCapture() { log::install_sinks({}, nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() { return sink_->lines(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

// A netsh stand-in in `dir`: records its arguments one a line in dir/args, prints
// `listing` byte for byte, then runs `ending` ("exit 0", "kill -9 $$", "exec sleep 30").
inline std::filesystem::path write_scripted_netsh(const std::filesystem::path& dir,
                                                  const std::string& listing,
                                                  const std::string& ending = "exit 0") {
  write_file(dir / "listing", listing);
  auto program = dir / "netsh";
  write_file(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "args").string() +
                          "'\ncat '" + (dir / "listing").string() + "'\n" + ending + "\n");
  ::chmod(program.c_str(), 0755);
  return program;
}

// A recorded file of src/app/testdata.
inline std::string testdata(const std::string& name) {
  return read_file(std::filesystem::path(KAV_SOURCE_DIR_PATH) / "src/app/testdata" / name);
}

}  // namespace kav::app::testing
