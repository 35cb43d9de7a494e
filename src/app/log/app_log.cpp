#include "app/log/app_log.h"

#include <algorithm>
#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "app/log/app_log_glib.h"
#include "app/log/app_log_gst.h"
#include "app/log/app_log_panic.h"
#include "app/log/app_log_paths.h"
#include "app/log/app_log_sinks.h"
#include "app/log/log_filter.h"
#include "build_info.h"
#include "core/log.h"
#include "core/panic.h"

namespace kav::app {

namespace {

std::atomic<bool> installed{false};

}  // namespace

void setup_logging(const LoggingOptions& options) {
  const bool colour = console_colour_from_env();
  auto console = std::make_shared<ConsoleSink>(log_filter_from_env(), colour, options.console);

  const std::filesystem::path path = log_file_path();
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  rotate_log_file(path);
  std::shared_ptr<FileSink> file;
  if (auto opened = open_log_file(path)) {
    auto writer = std::make_shared<LogFileWriter>(*std::move(opened), path, options.file_writer);
    file = std::make_shared<FileSink>(log_filter_from_env(), std::move(writer));
  }

  if (installed.exchange(true)) panic("logging is already set up");
  std::vector<spdlog::sink_ptr> sinks{console};
  if (file) sinks.push_back(file);
  LogFilter console_filter = console->filter();
  std::optional<LogFilter> file_filter;
  if (file) file_filter = file->filter();
  log::install_sinks(std::move(sinks), [console_filter, file_filter](std::string_view target) {
    LogLevel level = console_filter.threshold(target);
    if (file_filter) level = std::min(level, file_filter->threshold(target));
    return level;
  });

  install_glib_log_bridge();
  LogLevel gst_most_verbose = console_filter.most_verbose_under("gst");
  if (file_filter)
    gst_most_verbose = std::min(gst_most_verbose, file_filter->most_verbose_under("gst"));
  install_gst_log_bridge(gst_most_verbose);

  auto app_log = log::get(kAppLogTarget);
  const bool panic_line = console_filter.enabled(kAppLogTarget, LogLevel::err) ||
                          (file_filter && file_filter->enabled(kAppLogTarget, LogLevel::err));
  install_log_panic(app_log, panic_line);

  app_log->info(fmt::format("Kav Connect {} starting ({} {})", build::version, build::os_name,
                            build::arch_name));
}

}  // namespace kav::app
