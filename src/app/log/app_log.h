#pragma once

#include <cstdio>

#include "app/log/log_file_writer.h"

namespace kav::app {

struct LoggingOptions {
  std::FILE* console = stdout;
  LogFileWriterSettings file_writer;
};

// Sets up the process's logging, once, at the very start of the process:
//   1. colour on the console unless NO_COLOR is set and non-empty;
//   2. the console filter (SPDLOG_LEVEL or the default);
//   3. the log folder with its parents (a failure is ignored);
//   4. kav-connect.log becomes kav-connect.old.log (a failure is ignored);
//   5. kav-connect.log opened write-only, created, emptied;
//   6. only when that open succeeded: the file writer and the file filter;
//   7. the sinks installed for every logger;
//   8. GLib's logging and GStreamer's debug log forwarded into them;
//   9. the panic report installed before the previous panic hook; std::terminate panics;
//  10. the start-up line "Kav Connect {version} starting ({os} {arch})".
// A second call panics: the sinks and the bridges can be installed only once.
void setup_logging(const LoggingOptions& options = {});

}  // namespace kav::app
