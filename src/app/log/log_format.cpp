#include "app/log/log_format.h"

#include <iterator>

namespace kav::app {

namespace {

std::string_view colour_code(LogLevel level) {
  switch (level) {
    case LogLevel::trace:
      return "\x1b[35m";
    case LogLevel::debug:
      return "\x1b[34m";
    case LogLevel::info:
      return "\x1b[32m";
    case LogLevel::warn:
      return "\x1b[33m";
    default:
      return "\x1b[31m";
  }
}

constexpr std::string_view kColourReset = "\x1b[0m";

void append(fmt::memory_buffer& out, std::string_view text) {
  out.append(text.data(), text.data() + text.size());
}

}  // namespace

std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::trace:
      return "TRACE";
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return " INFO";
    case LogLevel::warn:
      return " WARN";
    default:
      return "ERROR";
  }
}

void append_utc_timestamp(fmt::memory_buffer& out,
                          std::chrono::sys_time<std::chrono::microseconds> time) {
  using namespace std::chrono;
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  const int y = static_cast<int>(date.year());
  auto it = std::back_inserter(out);
  if (y > 9999) {
    it = fmt::format_to(it, "+{}", y);
  } else {
    it = fmt::format_to(it, "{:04}", y);
  }
  fmt::format_to(it, "-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<unsigned>(date.month()),
                 static_cast<unsigned>(date.day()), clock.hours().count(), clock.minutes().count(),
                 clock.seconds().count(), clock.subseconds().count());
}

void append_log_line(fmt::memory_buffer& out, const LogRecord& record, bool colour) {
  append_utc_timestamp(out, record.time);
  out.push_back(' ');
  if (colour) append(out, colour_code(record.level));
  append(out, level_text(record.level));
  if (colour) append(out, kColourReset);
  out.push_back(' ');
  append(out, record.target);
  append(out, ": ");
  append(out, record.message);
  out.push_back('\n');
}

}  // namespace kav::app
