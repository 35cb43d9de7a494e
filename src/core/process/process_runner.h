#pragma once

// Outside programs, started from an argument vector and never through a command
// interpreter. Two ways: start and forget (the program is not waited for and no handle of
// it is kept), or run to its end with standard output and standard error captured while it
// runs and a time-out after which the program and everything it started are killed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kav::process {

struct Command {
  // A path, or on Linux a bare name looked up in PATH (see find_program). The Windows
  // backend takes full paths only.
  std::filesystem::path program;
  // The arguments after the program's own name.
  std::vector<std::string> args;
  // Windows: create the process without a console window (CREATE_NO_WINDOW).
  bool no_console_window = false;
};

// How a program ended: its exit code, or (Linux) the signal that ended it.
struct ExitStatus {
  enum class Kind { exited, signalled };
  Kind kind = Kind::exited;
  // The exit code (Windows: the full 32-bit code) or the signal number.
  std::uint32_t code = 0;

  bool success() const { return kind == Kind::exited && code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// The program for a bare name: the first regular, executable file of that name in the
// folders of PATH (empty entries, which would mean the working folder, are skipped). A name
// that holds a "/" is taken as it is. Not found is the OS error "No such file or directory".
Result<std::filesystem::path> find_program(const std::filesystem::path& name);

// Starts the program with the standard handles of this process and forgets it: it is not
// waited for and leaves no zombie. The error is the OS error of the start.
Status start_detached(const Command& command);

// Runs the program with standard input from the null device, its standard output and
// standard error each read while it runs (a child blocked on a full pipe would never end),
// and waits at most `timeout` for its end. On expiry the program's whole process group
// (Windows: its job) is killed and the error reads "timed out after {N}s". Other errors are
// the OS error of the start or of the wait.
Result<Output> run(const Command& command, std::chrono::milliseconds timeout);

// A run of a tool whose output is a file: standard input and standard output on the null
// device, standard error drained while it runs (a program that fills the pipe would
// otherwise wait until its time-out) with only its last `stderr_tail` bytes kept. The
// program leads a process group of its own (Windows: a job); when it ends, and at the
// time-out, the whole group is killed, so helpers it started leave nothing behind.
struct ToolRunOptions {
  std::chrono::milliseconds timeout{0};
  std::size_t stderr_tail = 64 * 1024;
};

struct ToolOutcome {
  ExitStatus status;
  std::string stderr_tail;
};

struct ToolFailure {
  enum class Kind {
    start,      // the program could not be started: `error` is the OS error
    wait,       // its state could not be queried: it was killed and reaped
    timed_out,  // it ran past the time-out: it was killed and reaped
  };
  Kind kind = Kind::start;
  Error error;
};

std::expected<ToolOutcome, ToolFailure> run_tool(const Command& command,
                                                 const ToolRunOptions& options);

// Appends `bytes` to `tail`, keeping at most `limit` bytes (the newest). Where older bytes
// were dropped, the tail starts at a UTF-8 character boundary (up to 3 more bytes go).
void append_tail(std::string& tail, std::string_view bytes, std::size_t limit);

// "60s", "0.05s": a duration in seconds, the way time-out errors name them.
std::string seconds_text(std::chrono::milliseconds duration);

}  // namespace kav::process
