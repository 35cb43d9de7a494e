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

// Messages quote what peers, files and other programs send: a line feed, a carriage
// return or a terminal escape in there would forge or hide log lines. C0, DEL, C1 (as
// UTF-8) and the Unicode line and paragraph separators are written as escapes; the rest,
// backslashes included, stays as it is so paths remain readable.
void append_escaped(fmt::memory_buffer& out, std::string_view text) {
  auto it = std::back_inserter(out);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      append(out, "\\n");
    } else if (c == '\r') {
      append(out, "\\r");
    } else if (c == '\t') {
      append(out, "\\t");
    } else if (c < 0x20 || c == 0x7f) {
      fmt::format_to(it, "\\x{:02x}", c);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      fmt::format_to(it, "\\u{{{:04x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else if (c == 0xe2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      fmt::format_to(it, "\\u{{{:04x}}}", 0x2000 + static_cast<unsigned char>(text[i + 2]) - 0x80);
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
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
  append_escaped(out, record.target);  // glib and gst domains come from libraries
  append(out, ": ");
  append_escaped(out, record.message);
  out.push_back('\n');
}

}  // namespace kav::app
