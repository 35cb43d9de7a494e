#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace kav::app {

using LogLevel = spdlog::level::level_enum;

// The name of the variable that replaces the default filter.
inline constexpr const char* kLogFilterVariable = "SPDLOG_LEVEL";

// A target filter made of directives. A directive is a level for every target, or a
// target with a level for that target and every target below it in the "::" path
// ("kav_voda_agent::firewall" covers "kav_voda_agent::firewall::imp", not
// "kav_voda_agent::firewall_x"). For an event, the directive with the longest matching
// target decides (a bare level is the shortest); of two directives with the same
// target the later one decides. A target that no directive covers passes nothing.
class LogFilter {
 public:
  struct Directive {
    std::string target;  // empty: every target
    LogLevel level;
  };

  explicit LogFilter(std::vector<Directive> directives);

  // The least severe level that passes for `target`; `off` when nothing passes.
  LogLevel threshold(std::string_view target) const;
  bool enabled(std::string_view target, LogLevel level) const;

  // The most verbose level that passes for `prefix` or any target below it.
  LogLevel most_verbose_under(std::string_view prefix) const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Level names, case-insensitive: trace, debug, info, warn, error, and off (nothing).
std::optional<LogLevel> parse_log_level(std::string_view text);

// Directives separated by commas: "level" or "target=level". Blanks around a directive
// and empty items ("info,,") are ignored. Answers nullopt when any directive is
// invalid, or when the text holds no directive at all (the caller then uses the
// default), so one typo never yields a half-applied filter.
std::optional<LogFilter> parse_log_filter(std::string_view text);

// A group of platform targets that the default filter keeps at warnings.
struct PlatformLogGroup {
  std::string_view name;
  std::span<const std::string_view> targets;
};
std::span<const PlatformLogGroup> platform_log_groups();

// Info for every target, warn for every target of the platform groups.
LogFilter default_log_filter();

// SPDLOG_LEVEL when it is set and valid (see parse_log_filter), else the default.
LogFilter log_filter_from_env();

}  // namespace kav::app
