#pragma once

#include <cstdio>
#include <memory>
#include <mutex>

#include <spdlog/sinks/sink.h>

#include "app/log/log_file_writer.h"
#include "app/log/log_filter.h"

namespace kav::app {

// Both sinks format an event completely, outside any lock, into one buffer and hand it
// over as one write. An event logged from inside a sink's locked write on the same
// thread (a panic there) is dropped by that sink instead of waiting for the lock the
// thread already holds.

// Standard output, with colour unless NO_COLOR is set and non-empty. A lock keeps
// lines of different threads whole.
class ConsoleSink final : public spdlog::sinks::sink {
 public:
  ConsoleSink(LogFilter filter, bool colour, std::FILE* out = stdout);

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  const LogFilter& filter() const { return filter_; }

 private:
  LogFilter filter_;
  bool colour_;
  std::FILE* out_;
  std::mutex mutex_;
};

// kav-connect.log through the shared writer; never coloured.
class FileSink final : public spdlog::sinks::sink {
 public:
  FileSink(LogFilter filter, std::shared_ptr<LogFileWriter> writer);

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  const LogFilter& filter() const { return filter_; }

 private:
  LogFilter filter_;
  std::shared_ptr<LogFileWriter> writer_;
};

// Colour for the console: on unless NO_COLOR is set to a non-empty value.
bool console_colour_from_env();

}  // namespace kav::app
