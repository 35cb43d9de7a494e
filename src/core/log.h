#pragma once

// One logger per target (the module path of the code that logs, for example
// "kav_voda_agent::signaling_client"). Every logger writes to the process-wide sinks
// that logging set-up installs; loggers made before set-up are updated when it runs.
// Each sink filters by target itself.

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace kav::log {

std::shared_ptr<spdlog::logger> get(std::string_view target);

// Installs the sinks for every existing and future logger. `level_for` answers the
// most verbose level that any sink lets through for a target, so calls below it
// cost nothing.
using LevelForTarget = std::function<spdlog::level::level_enum(std::string_view target)>;
void install_sinks(std::vector<spdlog::sink_ptr> sinks, LevelForTarget level_for);

// Flushes every sink (before the process ends without running destructors).
void flush_all();

// Fields of an event ride at the end of its message as " name=value", in the order
// given. This is the one place that decides their form: the value's plain display
// form (fmt's "{}"), never quoted or escaped. Names are expected to be literals.
//
//   logger->info(log::with_fields("offer sent", {log::field("session", id),
//                                                 log::field("ms", elapsed)}));
struct Field {
  std::string_view name;
  std::string value;
};

template <typename T>
Field field(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value)};
}

std::string with_fields(std::string_view message, std::initializer_list<Field> fields);

}  // namespace kav::log
