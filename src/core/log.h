#pragma once

// One logger per target (the module path of the code that logs, for example
// "kav_voda_agent::signaling_client"). Every logger writes to the process-wide sinks
// that logging set-up installs; loggers made before set-up are updated when it runs.
// Each sink filters by target itself.

#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace kav::log {

std::shared_ptr<spdlog::logger> get(std::string_view target);

// Installs the sinks for every existing and future logger. `level_for` answers the
// most verbose level that any sink lets through for a target, so calls below it
// cost nothing.
using LevelForTarget = spdlog::level::level_enum (*)(std::string_view target);
void install_sinks(std::vector<spdlog::sink_ptr> sinks, LevelForTarget level_for);

// Flushes every sink (before the process ends without running destructors).
void flush_all();

}  // namespace kav::log
