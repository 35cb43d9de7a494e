#include "app/log/app_log_panic.h"

#include <mutex>
#include <new>

#include <fmt/format.h>

#include "app/log/app_log_paths.h"
#include "core/panic.h"
#include "core/thread_name.h"

namespace kav::app {

namespace {

struct PanicReport {
  std::mutex mutex;
  std::shared_ptr<spdlog::logger> app_log;
  bool write_line = false;
  PanicHook previous;
};

// A panic can come from any thread, also while the process exits: never destroyed.
PanicReport& report() {
  alignas(PanicReport) static unsigned char storage[sizeof(PanicReport)];
  static PanicReport* r = ::new (storage) PanicReport();
  return *r;
}

}  // namespace

void log_panic(std::string_view description) {
  PanicReport& r = report();
  std::shared_ptr<spdlog::logger> app_log;
  bool write_line = false;
  PanicHook previous;
  {
    std::lock_guard lock(r.mutex);
    app_log = r.app_log;
    write_line = r.write_line;
    previous = r.previous;
  }
  if (write_line && app_log) {
    try {
      app_log->error(fmt::format("PANIC in thread '{}': {} (log: {})", current_thread_name(),
                                 description, log_file_path().string()));
    } catch (...) {
      // The standard report below runs in every case.
    }
  }
  if (previous) {
    previous(description);
  } else {
    default_panic_hook(description);
  }
}

void install_log_panic(std::shared_ptr<spdlog::logger> app_log, bool write_line) {
  PanicReport& r = report();
  {
    std::lock_guard lock(r.mutex);
    r.app_log = std::move(app_log);
    r.write_line = write_line;
    r.previous = set_panic_hook(log_panic);
  }
  install_terminate_panic();
}

}  // namespace kav::app
