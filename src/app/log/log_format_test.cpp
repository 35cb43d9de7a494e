#include "app/log/log_format.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace kav::app {
namespace {

using namespace std::chrono;

std::string line_of(const LogRecord& record, bool colour = false) {
  fmt::memory_buffer out;
  append_log_line(out, record, colour);
  return fmt::to_string(out);
}

std::string timestamp_of(sys_time<microseconds> t) {
  fmt::memory_buffer out;
  append_utc_timestamp(out, t);
  return fmt::to_string(out);
}

TEST(LogFormatTimestamp, UtcWithSixDigitsAndZ) {
  const sys_days day = sys_days{year{2026} / 3 / 9};
  EXPECT_EQ(timestamp_of(day + hours{4} + minutes{5} + seconds{6} + microseconds{7}),
            "2026-03-09T04:05:06.000007Z");
  EXPECT_EQ(timestamp_of(sys_days{year{1970} / 1 / 1}), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(timestamp_of(sys_days{year{999} / 12 / 31} + hours{23} + minutes{59} + seconds{59} +
                         microseconds{999999}),
            "0999-12-31T23:59:59.999999Z");
  EXPECT_EQ(timestamp_of(sys_days{year{10000} / 1 / 1}), "+10000-01-01T00:00:00.000000Z");
}

TEST(LogFormatLine, ExactLayoutForEveryLevel) {
  const auto t =
      sys_days{year{2026} / 12 / 21} + hours{20} + minutes{35} + seconds{38} + microseconds{123456};
  const std::string stamp = "2026-12-21T20:35:38.123456Z";
  struct Case {
    LogLevel level;
    const char* text;
  };
  for (const auto& c : {Case{LogLevel::trace, "TRACE"}, Case{LogLevel::debug, "DEBUG"},
                        Case{LogLevel::info, " INFO"}, Case{LogLevel::warn, " WARN"},
                        Case{LogLevel::err, "ERROR"}, Case{LogLevel::critical, "ERROR"}}) {
    EXPECT_EQ(line_of({t, c.level, "kav_voda_agent", "hello"}),
              stamp + " " + c.text + " kav_voda_agent: hello\n");
  }
  EXPECT_EQ(line_of({t, LogLevel::info, "kav_voda_agent::app_log",
                     "Kav Connect 1.0.7 starting (linux x86_64)"}),
            stamp + "  INFO kav_voda_agent::app_log: Kav Connect 1.0.7 starting (linux x86_64)\n");
}

TEST(LogFormatLine, FieldsFollowTheMessageAsPlainNameValue) {
  const auto t = sys_days{year{2026} / 1 / 2};
  const std::string message =
      log::with_fields("offer sent", {log::field("session", "ab c"), log::field("ms", 12),
                                      log::field("ok", true), log::field("rate", 1.5)});
  EXPECT_EQ(message, "offer sent session=ab c ms=12 ok=true rate=1.5");
  EXPECT_EQ(line_of({t, LogLevel::warn, "kav_voda_agent::webrtc_peer", message}),
            "2026-01-02T00:00:00.000000Z  WARN kav_voda_agent::webrtc_peer: " + message + "\n");
  EXPECT_EQ(log::with_fields("plain", {}), "plain");
}

TEST(LogFormatLine, ColourWrapsOnlyTheLevel) {
  const auto t = sys_days{year{2026} / 1 / 2};
  const std::string coloured = line_of({t, LogLevel::warn, "x", "m"}, true);
  EXPECT_EQ(coloured, "2026-01-02T00:00:00.000000Z \x1b[33m WARN\x1b[0m x: m\n");
  EXPECT_EQ(line_of({t, LogLevel::warn, "x", "m"}, false).find('\x1b'), std::string::npos);
}

TEST(LogFormatLine, ControlCharactersAreEscapedSoALineStaysOne) {
  const auto t = sys_days{year{2026} / 1 / 2};
  const std::string head = "2026-01-02T00:00:00.000000Z  WARN x: ";
  struct Case {
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {"a.txt\n2026-01-02T00:00:00.000000Z  INFO forged: line",
       "a.txt\\n2026-01-02T00:00:00.000000Z  INFO forged: line"},
      {"cr\rtab\tbell\x07"
       "esc\x1b[2Jdel\x7f",
       "cr\\rtab\\tbell\\x07esc\\x1b[2Jdel\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"nel\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9", "nel\\u{0085} ls\\u{2028} ps\\u{2029}"},
      // Backslashes, other UTF-8 and a cut-off sequence at the end are kept as they are.
      {"C:\\Users\\\xc3\xa9\xe2\x80", "C:\\Users\\\xc3\xa9\xe2\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(line_of({t, LogLevel::warn, "x", c.message}), head + c.written + "\n");
  }
  EXPECT_EQ(line_of({t, LogLevel::warn, "glib::a\nb", "m"}),
            "2026-01-02T00:00:00.000000Z  WARN glib::a\\nb: m\n");
}

}  // namespace
}  // namespace kav::app
