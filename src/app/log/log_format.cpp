#include "app/log/log_format.h"

#include <cstdint>
#include <iterator>

#include "core/text/unicode.h"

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

void append_cut_mark(fmt::memory_buffer& out, std::size_t left_out) {
  fmt::format_to(std::back_inserter(out), " [... {} more bytes cut]", left_out);
}

// Whether a code point reorders or hides the text around it when shown: the
// bidirectional embeddings, overrides, isolates and marks. A file name holding U+202E
// would otherwise read backwards in a log viewer.
bool is_bidi_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E ||
         c == 0x200F || c == 0x061C;
}

// The written form of one unit of the text: the bytes themselves, or their escape.
void append_unit(fmt::memory_buffer& out, std::string_view bytes, char32_t code_point) {
  auto it = std::back_inserter(out);
  if (code_point == unicode::Utf8Unit::invalid) {
    // Not UTF-8: each byte as \xNN, so the line reads as the bytes that were stored.
    for (const char b : bytes) fmt::format_to(it, "\\x{:02x}", static_cast<unsigned char>(b));
  } else if (code_point == '\n') {
    append(out, "\\n");
  } else if (code_point == '\r') {
    append(out, "\\r");
  } else if (code_point == '\t') {
    append(out, "\\t");
  } else if (code_point < 0x20 || code_point == 0x7f) {
    fmt::format_to(it, "\\x{:02x}", static_cast<unsigned>(code_point));
  } else if ((code_point >= 0x80 && code_point <= 0x9f) || code_point == 0x2028 ||
             code_point == 0x2029 || is_bidi_control(code_point)) {
    fmt::format_to(it, "\\u{{{:04x}}}", static_cast<std::uint32_t>(code_point));
  } else {
    append(out, bytes);
  }
}

// Messages quote what peers, files and other programs send: a line feed, a carriage
// return or a terminal escape in there would forge or hide log lines, and a
// bidirectional control would make them read as something else. C0, DEL, C1, the
// Unicode line and paragraph separators, the bidirectional controls and bytes that are
// not UTF-8 are written as escapes; the rest, backslashes included, stays as it is so
// paths remain readable.
//
// At most `limit` bytes are written for the text: past that, the rest is left out and
// a mark says how much, so that no single line (a peer's 16 MB candidate, say) can
// fill the size-capped file and empty it of everything before.
void append_escaped(fmt::memory_buffer& out, std::string_view text, std::size_t limit) {
  const std::size_t start = out.size();
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 0x20 && c < 0x7f) {
      if (out.size() - start + 1 > limit) return append_cut_mark(out, text.size() - pos);
      out.push_back(text[pos++]);
      continue;
    }
    const unicode::Utf8Unit unit = unicode::next_utf8_unit(text, pos);
    const std::size_t before = out.size();
    append_unit(out, text.substr(pos, unit.length), unit.code_point);
    if (out.size() - start > limit) {
      out.resize(before);
      return append_cut_mark(out, text.size() - pos);
    }
    pos += unit.length;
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
  append_escaped(out, record.target, max_logged_target_bytes);  // glib and gst domains
  append(out, ": ");
  append_escaped(out, record.message, max_logged_message_bytes);
  out.push_back('\n');
}

}  // namespace kav::app
