#include "app/log/log_filter.h"

#include <gtest/gtest.h>

#include "support/env_testing.h"

namespace kav::app {
namespace {

using L = LogLevel;

struct Probe {
  const char* target;
  LogLevel threshold;
};

struct FilterCase {
  const char* text;
  std::vector<Probe> probes;
};

TEST(LogFilterParse, ValidDirectivesDecideByLongestTargetAtPathBoundaries) {
  const std::vector<FilterCase> cases = {
      {"debug", {{"kav_voda_agent", L::debug}, {"gst::webrtcbin", L::debug}}},
      {"WARN", {{"kav_voda_agent", L::warn}}},
      {"kav_voda_agent=trace", {{"kav_voda_agent::viewer", L::trace}, {"whatsapp", L::off}}},
      {"info,kav_voda_agent::firewall=error",
       {{"kav_voda_agent::firewall", L::err},
        {"kav_voda_agent::firewall::imp", L::err},
        {"kav_voda_agent::firewallx", L::info},
        {"kav_voda_agent", L::info}}},
      {"kav_voda_agent::fire=debug,info",
       {{"kav_voda_agent::firewall", L::info}, {"kav_voda_agent::fire::x", L::debug}}},
      // The longer target wins whatever the order.
      {"a::b=error, a=trace , warn", {{"a::b::c", L::err}, {"a::x", L::trace}, {"b", L::warn}}},
      // Of two directives for one target the later decides.
      {"a=error,a=debug", {{"a", L::debug}}},
      {"info,,gst=off,", {{"gst::nicesrc", L::off}, {"glib::Gtk", L::info}}},
      {"glib::GLib-GIO=debug", {{"glib::GLib-GIO", L::debug}, {"glib::GLib", L::off}}},
  };
  for (const auto& c : cases) {
    auto filter = parse_log_filter(c.text);
    ASSERT_TRUE(filter) << c.text;
    for (const auto& p : c.probes) {
      EXPECT_EQ(filter->threshold(p.target), p.threshold) << c.text << " for " << p.target;
    }
  }
}

TEST(LogFilterParse, AnyInvalidDirectiveRefusesTheWholeText) {
  for (const char* text :
       {"", " , ", "verbose", "info,verbose", "kav_voda_agent", "=info", "a=", "a=loud,info",
        "a:b=info", "a::=info", "::a=info", "a b=info", "a==info", "info,a=debug,b=warning"}) {
    EXPECT_FALSE(parse_log_filter(text)) << '"' << text << '"';
  }
}

TEST(LogFilterParse, EnabledHonoursThresholdAndOff) {
  auto filter = parse_log_filter("warn,quiet=off");
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->enabled("x", L::err));
  EXPECT_TRUE(filter->enabled("x", L::warn));
  EXPECT_FALSE(filter->enabled("x", L::info));
  EXPECT_FALSE(filter->enabled("quiet::sub", L::err));
  EXPECT_FALSE(filter->enabled("quiet::sub", L::critical));
}

TEST(LogFilterParse, MostVerboseUnderCoversThePrefixAndItsChildren) {
  auto filter = parse_log_filter("warn,gst::nicesrc=debug,gstx=trace");
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->most_verbose_under("gst"), L::debug);
  EXPECT_EQ(filter->most_verbose_under("glib"), L::warn);
  EXPECT_EQ(default_log_filter().most_verbose_under("gst"), L::info);
  EXPECT_EQ(parse_log_filter("kav_voda_agent=info")->most_verbose_under("gst"), L::off);
}

TEST(LogFilterDefault, InfoEverywhereWarnForTheNinePlatformGroups) {
  const LogFilter filter = default_log_filter();
  EXPECT_EQ(filter.threshold("kav_voda_agent"), L::info);
  EXPECT_EQ(filter.threshold("kav_voda_agent::app_log"), L::info);
  EXPECT_EQ(filter.threshold("whatsapp"), L::info);
  EXPECT_EQ(filter.threshold("gst::GST_PADS"), L::info);
  ASSERT_EQ(platform_log_groups().size(), 9u);
  for (const auto& group : platform_log_groups()) {
    EXPECT_FALSE(group.targets.empty()) << group.name;
    for (std::string_view target : group.targets) {
      EXPECT_EQ(filter.threshold(target), L::warn) << target;
      EXPECT_TRUE(target.starts_with("gst::") || target.starts_with("glib::") ||
                  target.starts_with("kav_shell::"))
          << target;
    }
  }
  EXPECT_EQ(filter.threshold("gst::webrtcbin"), L::warn);
  EXPECT_EQ(filter.threshold("glib::Gtk"), L::warn);
  EXPECT_EQ(filter.threshold("glib::none"), L::warn);
  EXPECT_EQ(filter.threshold("kav_shell::webview"), L::warn);
  EXPECT_EQ(filter.threshold("glib::GLib"), L::info);
}

TEST(LogFilterFromEnv, VariableReplacesDefaultOnlyWhenWhollyValid) {
  {
    env::ScopedEnv env;
    env.unset(kLogFilterVariable);
    EXPECT_EQ(log_filter_from_env().threshold("gst::webrtcbin"), L::warn);
  }
  {
    env::ScopedEnv env;
    env.set(kLogFilterVariable, "debug");
    EXPECT_EQ(log_filter_from_env().threshold("gst::webrtcbin"), L::debug);
  }
  for (const char* fallback : {"", "debug,nonsense"}) {
    env::ScopedEnv env;
    env.set(kLogFilterVariable, fallback);
    const LogFilter filter = log_filter_from_env();
    EXPECT_EQ(filter.threshold("gst::webrtcbin"), L::warn) << fallback;
    EXPECT_EQ(filter.threshold("kav_voda_agent"), L::info) << fallback;
  }
}

}  // namespace
}  // namespace kav::app
