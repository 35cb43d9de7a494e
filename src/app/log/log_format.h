#pragma once

#include <chrono>
#include <cstddef>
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

// The longest message written on one line, escapes included. The agent's own longest
// lines (an ICE server list, a panic report, an error chain) stay far below it; what
// passes it is a peer's or a program's text, cut with a mark of how much was left out.
inline constexpr std::size_t max_logged_message_bytes = 8 * 1024;
inline constexpr std::size_t max_logged_target_bytes = 256;

// One whole line: timestamp, blank, level, blank, target, ": ", message, "\n".
// With `colour`, only the level carries ANSI colour codes. Control characters,
// bidirectional controls and bytes that are not UTF-8 in the target and message are
// escaped (\n, \r, \t, \xNN, \u{NNNN}), so a line stays one line and reads as stored;
// each is cut at its bound above.
void append_log_line(fmt::memory_buffer& out, const LogRecord& record, bool colour);

}  // namespace kav::app
