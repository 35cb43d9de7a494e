#pragma once

// A long-running child process whose standard input, output and error are pipes of ours.
// Every pipe end of ours is close-on-exec (Windows: only the child's three ends are
// inherited), so other programs started meanwhile never hold them and end-of-stream arrives.
// Once the child has been reaped it is never signalled again: its id may belong to another
// process by then. The child leads a process group of its own (Windows: a kill-on-close job);
// killing it, and noticing that it has ended, ends that whole group, so nothing it started
// outlives it. On Linux a descendant can leave the group (setsid); one that still holds the
// child's ends of its pipes is found by them and ended too, and the readers of a reaped
// child end after a short drain whatever still holds those ends, so a reader thread never
// waits for an end of stream that does not come. (Windows: nothing leaves the job.)

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.h"
#include "core/process/process_runner.h"

namespace kav::process {

struct PipeHandle;

// The write end of the child's standard input. Writes are serialised: two writers never
// interleave their bytes.
class PipeWriter {
 public:
  explicit PipeWriter(std::unique_ptr<PipeHandle> handle);
  ~PipeWriter();
  PipeWriter(const PipeWriter&) = delete;
  PipeWriter& operator=(const PipeWriter&) = delete;

  // Writes all of `bytes`, or fails with the OS error, or with "timed out after {N}s" when the
  // reader has not taken them in time (the bytes may then be partly written).
  Status write_all(std::string_view bytes, std::chrono::milliseconds timeout);
  // Closes the end; later writes fail.
  void close();

 private:
  std::mutex mutex_;
  std::unique_ptr<PipeHandle> handle_;
};

// A read end of the child's standard output or error, read by one thread.
class PipeReader {
 public:
  explicit PipeReader(std::unique_ptr<PipeHandle> handle);
  ~PipeReader();
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  // Blocks for the next bytes: their count, 0 at the end of the stream (a broken pipe
  // included, and the end of the drain once the child has been reaped), or the OS error.
  // Interrupted reads are retried.
  Result<std::size_t> read(std::span<char> buffer);
  void close();

 private:
  std::unique_ptr<PipeHandle> handle_;
};

// How long the standard-output and standard-error readers of a reaped child still read:
// until its pipes have been quiet for `quiet`, and at most `limit` after it was reaped.
struct ReaderDrain {
  std::chrono::milliseconds quiet{200};
  std::chrono::milliseconds limit{2000};
};

class Child {
 public:
  // Starts the program in `working_dir` with three new pipes.
  static Result<Child> spawn(const Command& command, const std::filesystem::path& working_dir,
                             ReaderDrain drain = {});

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // A child still running is killed and reaped: none is left without a parent that waits.
  ~Child();

  std::unique_ptr<PipeWriter> take_stdin();
  std::unique_ptr<PipeReader> take_stdout();
  std::unique_ptr<PipeReader> take_stderr();

  std::uint64_t id() const;
  // The exit status once the child has ended (kept after the first time), none while it
  // runs, or the error of the query.
  Result<std::optional<ExitStatus>> try_wait();
  // Ends the child (Windows: exit code 1); nothing once it has been reaped. Errors ignored.
  void kill();
  // kill(), then waits until it has ended.
  void kill_and_wait();

  struct State;

 private:
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace kav::process
