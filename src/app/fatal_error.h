#pragma once

// The one failure of start-up the user is shown: the shell cannot be built.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/system/message_box.h"

namespace kav::app {

inline constexpr std::string_view could_not_start = "Kav Connect could not start: ";

// The box text: the message, an empty line, the advice, an empty line, "Log: " and the
// log file path (LF line breaks).
std::string fatal_box_text(std::string_view message, const std::filesystem::path& log_path);

// Writes the error line "FATAL: " + message first (so the log holds the reason even if
// the box is never read), then shows the box and waits until it is closed.
void report_fatal_error(std::string_view message, platform::MessageBoxLayer& boxes);

// report_fatal_error with the OS's message box, then the process ends with code 1.
[[noreturn]] void show_fatal_error_and_exit(std::string_view message);
[[noreturn]] void show_fatal_error_and_exit(std::string_view message,
                                            platform::MessageBoxLayer& boxes);

// Ends the process at once with the code: the work files of downloads in flight are
// removed, the log sinks are flushed and nothing else is shut down (runtime threads,
// sessions and connections end with the process; running static destructors under live
// threads is what this avoids).
[[noreturn]] void exit_process(int code);

}  // namespace kav::app
