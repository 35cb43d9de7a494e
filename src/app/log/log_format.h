#pragma once

#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "app/log/log_filter.h"

namespace kav::app {

struct LogRecord {
  std::chrono::sys_time<std::chrono::microseconds> time;
  LogLevel level;
  std::string_view target;
  std::string_view message;  // fields already appended (log::with_fields)
};

// "TRACE", "DEBUG", " INFO", " WARN", "ERROR" (critical counts as an error).
std::string_view level_text(LogLevel level);

// "YYYY-MM-DDTHH:MM:SS.ffffffZ" in UTC; a year beyond 9999 as "+" and all its digits.
void append_utc_timestamp(fmt::memory_buffer& out,
                          std::chrono::sys_time<std::chrono::microseconds> time);

// One whole line: timestamp, blank, level, blank, target, ": ", message, "\n".
// With `colour`, only the level carries ANSI colour codes. Control characters in the
// target and message are escaped (\n, \r, \t, \xNN, \u{NNNN}), so a line stays one line.
void append_log_line(fmt::memory_buffer& out, const LogRecord& record, bool colour);

}  // namespace kav::app
