#include "app/fatal_error.h"

#include <cstdlib>

#include "app/log/app_log_paths.h"
#include "core/log.h"
#include "core/text/wide_text.h"
#include "platform/system/spool_file.h"

namespace kav::app {

std::string fatal_box_text(std::string_view message, const std::filesystem::path& log_path) {
  std::string text(message);
  text +=
      "\n\nIf this keeps happening, close every Kav Connect window (also in Task Manager) and "
      "start it again.\n\nLog: ";
  text += log_path.string();
  return text;
}

void report_fatal_error(std::string_view message, platform::MessageBoxLayer& boxes) {
  log::get("kav_voda_agent::app_log")->error("FATAL: {}", message);
  log::flush_all();
  std::string text = fatal_box_text(message, log_file_path());
  boxes.show_error_box(to_wide_nul(text), to_wide_nul("Kav Connect"));
}

void show_fatal_error_and_exit(std::string_view message, platform::MessageBoxLayer& boxes) {
  report_fatal_error(message, boxes);
  exit_process(1);
}

void show_fatal_error_and_exit(std::string_view message) {
  auto boxes = platform::make_message_box_layer();
  show_fatal_error_and_exit(message, *boxes);
}

void exit_process(int code) {
  // No destructor runs past here: the work files of downloads in flight go now.
  platform::process_spool_files().remove_all();
  log::flush_all();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace kav::app
