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
      // Bidirectional controls would make a stored name read as another.
      {"support@\xe2\x80\xaemoc.knab\xe2\x80\xac \xe2\x81\xa7x\xe2\x81\xa9 "
       "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",
       "support@\\u{202e}moc.knab\\u{202c} \\u{2067}x\\u{2069} \\u{200e}\\u{200f}\\u{061c}"},
      // Bytes that are not UTF-8, byte by byte: a lone continuation, an overlong, a
      // surrogate, a sequence cut off at the end.
      {"a\x80"
       "b\xc0\xaf"
       "c\xed\xa0\x80"
       "d\xe2\x80",
       "a\\x80b\\xc0\\xafc\\xed\\xa0\\x80d\\xe2\\x80"},
      // Backslashes and other UTF-8 (neighbours of the escaped ranges) stay as they are.
      {"C:\\Users\\\xc3\xa9 \xe2\x80\x8d \xe2\x80\xaf \xe2\x81\xa0 \xf0\x9f\x98\x80",
       "C:\\Users\\\xc3\xa9 \xe2\x80\x8d \xe2\x80\xaf \xe2\x81\xa0 \xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(line_of({t, LogLevel::warn, "x", c.message}), head + c.written + "\n");
  }
  EXPECT_EQ(line_of({t, LogLevel::warn, "glib::a\nb", "m"}),
            "2026-01-02T00:00:00.000000Z  WARN glib::a\\nb: m\n");
}

TEST(LogFormatLine, AMessageIsCutAtItsBoundWithAMarkOfWhatWasLeftOut) {
  const auto t = sys_days{year{2026} / 1 / 2};
  const std::string head = "2026-01-02T00:00:00.000000Z  WARN x: ";
  const std::size_t limit = max_logged_message_bytes;
  struct Case {
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {std::string(limit, 'a'), std::string(limit, 'a')},
      {std::string(limit + 1, 'a'), std::string(limit, 'a') + " [... 1 more bytes cut]"},
      {std::string(16 << 20, 'c'), std::string(limit, 'c') + " [... " +
                                       std::to_string((16 << 20) - limit) + " more bytes cut]"},
      // The bound counts the written form and never splits a character or an escape.
      {std::string(limit - 2, 'a') + "\xc3\xa9\xc3\xa9",
       std::string(limit - 2, 'a') + "\xc3\xa9 [... 2 more bytes cut]"},
      {std::string(limit - 1, 'a') + "\n", std::string(limit - 1, 'a') + " [... 1 more bytes cut]"},
      {std::string(limit - 8, 'a') + "\xe2\x80\xae", std::string(limit - 8, 'a') + "\\u{202e}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(line_of({t, LogLevel::warn, "x", c.message}), head + c.written + "\n");
  }
  const std::string target = line_of({t, LogLevel::warn, std::string(100'000, 't'), "m"});
  EXPECT_LT(target.size(), max_logged_target_bytes + 100);
}

}  // namespace
}  // namespace kav::app
