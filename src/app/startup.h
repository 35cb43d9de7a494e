#pragma once

namespace kav::app {

// The program's entry point: runs the start-up sequence on the process's first
// thread and answers the process exit code.
int run();

}  // namespace kav::app
