#pragma once

#include <string>

namespace kav {

// Names the calling thread (also for debuggers, cut to the OS limit of 15 bytes).
void set_current_thread_name(const std::string& name);

// The calling thread's own name: the one given by set_current_thread_name, "main"
// for the process's first thread, otherwise "unnamed".
std::string current_thread_name();

}  // namespace kav
