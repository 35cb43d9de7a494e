#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace kav::app {

inline constexpr std::string_view kAppLogTarget = "kav_voda_agent::app_log";

// The process-wide panic hook: when `write_line` was set at installation (error events
// of kav_voda_agent::app_log pass a filter), writes "PANIC in thread '{}': {} (log: {})"
// with the thread's name, the description and the log path computed anew; then, in
// every case, runs the hook that was installed before it (the standard report on
// standard error). The process aborts after the hooks return.
void log_panic(std::string_view description);

// Installs log_panic as the panic hook, keeping the previous one, and turns
// std::terminate into a panic.
void install_log_panic(std::shared_ptr<spdlog::logger> app_log, bool write_line);

}  // namespace kav::app
